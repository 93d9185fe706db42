#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace platform::json {

using Value = nlohmann::json;

// Reads the first JSON value of `text`; whatever follows it is not looked at.
// Empty text fails with "EOF".
Result<Value> ParseFirst(std::string_view text);

// Reads the members of one JSON object into fields. Strict about types: a
// member of the wrong JSON type fails the whole read. A missing member or a
// null leaves the field empty, and members without a field are skipped. The
// first failure is kept and reported by Done().
//
//   ObjectReader r(value, "User");
//   r.String("id", user.ID).Object("domain", user.Domain, ReadDomain);
//   return r.Done();
class ObjectReader {
 public:
  // `value` must be an object or null; null reads as an object without members.
  ObjectReader(const Value& value, std::string_view type_name);

  ObjectReader& String(std::string_view key, std::string& out);
  ObjectReader& Bool(std::string_view key, bool& out);
  ObjectReader& Int(std::string_view key, std::int64_t& out);
  ObjectReader& StringList(std::string_view key, std::vector<std::string>& out);

  // A nested object, read by `read(const Value&, T&) -> Status`.
  template <class T, class Read>
  ObjectReader& Object(std::string_view key, std::optional<T>& out, Read read) {
    if (const Value* v = Member(key, Value::value_t::object, "object")) {
      T item{};
      if (Keep(read(*v, item))) out = std::move(item);
    } else if (IsNull(key)) {
      out.reset();
    }
    return *this;
  }

  // A list of objects; a null element reads as an empty object.
  template <class T, class Read>
  ObjectReader& ObjectList(std::string_view key, std::vector<T>& out, Read read) {
    const Value* list = Member(key, Value::value_t::array, "array");
    if (list == nullptr) {
      if (IsNull(key)) out.clear();
      return *this;
    }
    out.clear();
    for (const auto& element : *list) {
      T item{};
      if (!Keep(read(element, item))) return *this;
      out.push_back(std::move(item));
    }
    return *this;
  }

  Status Done() const { return status_; }

 private:
  // The member when it is present and of the wanted type; nullptr when it is
  // missing, null, or of another type (then the failure is recorded).
  const Value* Member(std::string_view key, Value::value_t type, const char* type_name);
  bool IsNull(std::string_view key) const;
  bool Keep(Status st);

  const Value* object_ = nullptr;  // nullptr for a null value
  std::string type_name_;
  Status status_;
};

// The JSON type name of a value for messages: "string", "number", "object"...
std::string_view KindOf(const Value& value);

}  // namespace platform::json
