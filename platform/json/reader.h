#pragma once

// Reading parsed JSON into records, by one set of rules: a member of the wrong
// JSON type fails the whole read; a null leaves a field empty, or an optional
// one absent, and is no error; members the record has no field for are
// skipped. A failure names the path of the field, never its value.
//
//   Status ReadUser(json::Value v, const json::Path& path, User& u) {
//     return json::ObjectReader(v, path)
//         .Field("domain", u.Domain, ReadDomain)
//         .Field("name", u.Name)
//         .Done();
//   }
//
// A read function has the form read(Value, const Path&, T&) -> Status and
// leaves `out` as it is for null.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/json/document.h"
#include "platform/json/errors.h"

namespace platform::json {

// Where a value sits in a document: a chain of keys and indices kept on the
// stack and spelled out ("items[2].metadata.labels") only when a message needs it.
// A Path refers to its parent, so it lives no longer than the read it is for.
class Path {
 public:
  Path() = default;  // the top level
  Path Key(std::string_view key) const { return Path(this, key, 0, false); }
  Path Index(std::size_t index) const { return Path(this, {}, index, true); }
  // "" for the top level.
  std::string String() const;

 private:
  Path(const Path* parent, std::string_view key, std::size_t index, bool is_index)
      : parent_(parent), key_(key), index_(index), is_index_(is_index) {}

  const Path* parent_ = nullptr;  // nullptr for the top level
  std::string_view key_;
  std::size_t index_ = 0;
  bool is_index_ = false;
};

Status ReadString(Value v, const Path& path, std::string& out);
Status ReadBool(Value v, const Path& path, bool& out);
// An integer within 64 signed bits; "1.0", "1e2" and 2^63 are not.
Status ReadInt64(Value v, const Path& path, std::int64_t& out);
// An object of strings; a null member reads as "".
Status ReadStringMap(Value v, const Path& path, std::map<std::string, std::string>& out);
// The text of a number: a JSON number as written, a JSON string that holds a
// JSON number, or "" for null.
Result<std::string> ReadNumberText(Value v, const Path& path);

// A reader of std::optional<T> from a reader of T: null makes it absent.
template <class Read>
auto OptionalOf(Read read) {
  return [read]<class T>(Value v, const Path& path, std::optional<T>& out) -> Status {
    if (v.IsNull()) {
      out.reset();
      return {};
    }
    T item{};
    if (auto st = read(v, path, item); !st) return st;
    out = std::move(item);
    return {};
  };
}

// A reader of std::vector<T> from a reader of T: null makes it empty.
template <class Read>
auto ListOf(Read read) {
  return [read]<class T>(Value v, const Path& path, std::vector<T>& out) -> Status {
    if (v.IsNull()) {
      out.clear();
      return {};
    }
    if (!v.IsArray()) return std::unexpected(TypeMismatch(v.Kind(), path.String(), "array"));
    std::vector<T> list;
    std::size_t i = 0;
    for (const Value element : v.Elements()) {
      T item{};
      if (auto st = read(element, path.Index(i++), item); !st) return st;
      list.push_back(std::move(item));
    }
    out = std::move(list);
    return {};
  };
}

// Reads the members of one object into fields; the first failure is kept and
// reported by Done(). The value must be an object, or null, which reads as an
// object without members.
class ObjectReader {
 public:
  ObjectReader(Value value, const Path& path);

  ObjectReader& Field(std::string_view key, std::string& out) {
    return Member(key, out, ReadString);
  }
  ObjectReader& Field(std::string_view key, bool& out) { return Member(key, out, ReadBool); }
  ObjectReader& Field(std::string_view key, std::optional<bool>& out) {
    return Field(key, out, ReadBool);
  }
  ObjectReader& Field(std::string_view key, std::int64_t& out) {
    return Member(key, out, ReadInt64);
  }
  ObjectReader& Field(std::string_view key, std::optional<std::int64_t>& out) {
    return Field(key, out, ReadInt64);
  }
  ObjectReader& Field(std::string_view key, std::vector<std::string>& out) {
    return Field(key, out, ReadString);
  }
  ObjectReader& Field(std::string_view key, std::optional<std::vector<std::string>>& out) {
    return Field(key, out, ReadString);
  }
  ObjectReader& Field(std::string_view key,
                      std::optional<std::map<std::string, std::string>>& out) {
    return Field(key, out, ReadStringMap);
  }

  // A field of another type, read by `read` (null included).
  template <class T, class Read>
  ObjectReader& Field(std::string_view key, T& out, Read read) {
    return Member(key, out, read);
  }
  template <class T, class Read>
  ObjectReader& Field(std::string_view key, std::optional<T>& out, Read read) {
    return Member(key, out, OptionalOf(read));
  }
  template <class T, class Read>
  ObjectReader& Field(std::string_view key, std::vector<T>& out, Read read) {
    return Member(key, out, ListOf(read));
  }
  template <class T, class Read>
  ObjectReader& Field(std::string_view key, std::optional<std::vector<T>>& out, Read read) {
    return Member(key, out, OptionalOf(ListOf(read)));
  }

  // Any value, kept as compact JSON text; null makes it absent.
  ObjectReader& Raw(std::string_view key, std::optional<std::string>& out);

  Status Done() const { return status_; }

 private:
  template <class T, class Read>
  ObjectReader& Member(std::string_view key, T& out, Read read) {
    if (!status_ || !object_) return *this;
    if (const auto v = object_->Find(key)) {
      if (auto st = read(*v, path_.Key(key), out); !st) status_ = std::move(st);
    }
    return *this;
  }

  std::optional<Value> object_;  // nullopt for null
  Path path_;
  Status status_;
};

}  // namespace platform::json
