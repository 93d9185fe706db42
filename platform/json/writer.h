#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::json {

// Appends s as a JSON string: quote and backslash escaped, \n \r \t in short
// form, other controls and < > & as \u00xx, U+2028/U+2029 as \u2028/\u2029,
// and every byte that is not valid UTF-8 as \ufffd.
void AppendString(std::string& out, std::string_view s);

// Builds compact JSON text in order. Commas and colons are placed by the
// writer; the caller keeps objects and arrays balanced.
class Writer {
 public:
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view name);
  Writer& String(std::string_view value);
  Writer& Bool(bool value);
  Writer& Int(std::int64_t value);
  Writer& Null();
  // Inserts already-encoded JSON as one value.
  Writer& Raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();

  std::string out_;
  // One entry per open container: whether a value has been written in it.
  std::vector<bool> has_value_;
  bool after_key_ = false;
};

}  // namespace platform::json
