#pragma once

// Owners of libyaml's objects: each is released by its destructor, made the
// moment libyaml fills it, so that no path, early return included, leaks one.

#include <yaml.h>

#include <string_view>

namespace platform::kubeconfig {

// A parser reading from a string that must outlive it.
class YamlParser {
 public:
  explicit YamlParser(std::string_view input) {
    ready_ = yaml_parser_initialize(&parser_) != 0;
    if (ready_) {
      yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(input.data()),
                                   input.size());
    }
  }
  ~YamlParser() {
    if (ready_) yaml_parser_delete(&parser_);
  }
  YamlParser(const YamlParser&) = delete;
  YamlParser& operator=(const YamlParser&) = delete;

  // False when libyaml could not allocate the parser.
  bool Ready() const { return ready_; }
  yaml_parser_t* Get() { return &parser_; }
  const yaml_parser_t& operator*() const { return parser_; }

 private:
  yaml_parser_t parser_{};
  bool ready_ = false;
};

// One event, filled by Next() and released before the next one or at the end
// of scope.
class YamlEvent {
 public:
  YamlEvent() = default;
  ~YamlEvent() { Reset(); }
  YamlEvent(const YamlEvent&) = delete;
  YamlEvent& operator=(const YamlEvent&) = delete;

  // Parses the next event; false on a parser error (see the parser's fields).
  bool Next(YamlParser& parser) {
    Reset();
    filled_ = yaml_parser_parse(parser.Get(), &event_) != 0;
    return filled_;
  }
  const yaml_event_t& operator*() const { return event_; }
  const yaml_event_t* operator->() const { return &event_; }

 private:
  void Reset() {
    if (filled_) yaml_event_delete(&event_);
    filled_ = false;
  }

  yaml_event_t event_{};
  bool filled_ = false;
};

}  // namespace platform::kubeconfig
