/*
 * Converts nlohmann JSON values into typed C++ fields and reports a mismatch as a returned error
 * instead of an exception. Parsed text goes to ReadFields, which looks up the known keys, extends
 * the path and passes the value to the reader bound to that key. Null needs care: the plain string
 * and integer readers leave the target as it was, while the optional and time readers overwrite
 * it.
 */
#include "platform/apimachinery/json_read.h"

#include <fmt/format.h>

#include <limits>

#include "platform/apimachinery/errors.h"

namespace platform::apimachinery {

namespace {

// Signed, unsigned and floating numbers are separate types in the library and share the default
// branch, so 1.5 and 5 are both reported as "number".
std::string_view KindOf(const JSON& v) {
  switch (v.type()) {
    case JSON::value_t::null:
      return "null";
    case JSON::value_t::boolean:
      return "bool";
    case JSON::value_t::string:
      return "string";
    case JSON::value_t::array:
      return "array";
    case JSON::value_t::object:
      return "object";
    default:
      return "number";
  }
}

}  // namespace

Result<JSON> ParseJSON(std::string_view text) {
  try {
    return JSON::parse(text);
  } catch (const JSON::exception& e) {
    return std::unexpected(JSONSyntaxError(e.what()));
  }
}

Error JSONTypeError(const JSON& value, std::string_view path, std::string_view want) {
  return JSONTypeMismatch(KindOf(value), path, want);
}

// An empty parent adds no leading dot: "" and "name" give "name", while "metadata" and "name" give
// "metadata.name".
std::string FieldPath(std::string_view parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  return fmt::format("{}.{}", parent, key);
}

std::string IndexPath(std::string_view parent, std::size_t index) {
  return fmt::format("{}[{}]", parent, index);
}

Status ReadString(const JSON& v, std::string_view path, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return std::unexpected(JSONTypeError(v, path, "string"));
  out = v.get_ref<const JSON::string_t&>();
  return {};
}

// The parser stores non-negative integers as unsigned, and is_number_integer accepts those too, so
// the unsigned branch must come first to check the range. 9223372036854775807 passes;
// 9223372036854775808 is refused instead of wrapping to a negative number. 1.5 is a floating value
// and fails the later check.
Status ReadInt64(const JSON& v, std::string_view path, std::int64_t& out) {
  if (v.is_null()) return {};
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(JSONTypeError(v, path, "int64"));
    }
    out = static_cast<std::int64_t>(u);
    return {};
  }
  if (!v.is_number_integer()) return std::unexpected(JSONTypeError(v, path, "int64"));
  out = v.get<std::int64_t>();
  return {};
}

Status ReadOptionalInt64(const JSON& v, std::string_view path, std::optional<std::int64_t>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  // Reading into a local keeps out unchanged when the value is refused.
  std::int64_t value = 0;
  if (auto st = ReadInt64(v, path, value); !st) return st;
  out = value;
  return {};
}

Status ReadOptionalBool(const JSON& v, std::string_view path, std::optional<bool>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_boolean()) return std::unexpected(JSONTypeError(v, path, "bool"));
  out = v.get<bool>();
  return {};
}

Status ReadStringMap(const JSON& v, std::string_view path,
                     std::optional<std::map<std::string, std::string>>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_object()) return std::unexpected(JSONTypeError(v, path, "map[string]string"));
  std::map<std::string, std::string> map;
  for (const auto& [key, value] : v.items()) {
    // A null entry is refused here, although ReadString accepts null: {"a":null} under "labels"
    // fails at "labels.a".
    if (!value.is_string()) {
      return std::unexpected(JSONTypeError(value, FieldPath(path, key), "string"));
    }
    map.insert_or_assign(key, value.get_ref<const JSON::string_t&>());
  }
  // Assigned only after the whole object has been read, so a bad entry leaves no partial map
  // behind.
  out = std::move(map);
  return {};
}

Status ReadTime(const JSON& v, std::string_view path, Time& out) {
  if (v.is_null()) {
    out = Time();
    return {};
  }
  if (!v.is_string()) return std::unexpected(JSONTypeError(v, path, "Time"));
  auto parsed = ParseRFC3339(v.get_ref<const JSON::string_t&>());
  if (!parsed) return std::unexpected(parsed.error());
  out = *parsed;
  return {};
}

Status ReadOptionalTime(const JSON& v, std::string_view path, std::optional<Time>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  Time t;
  if (auto st = ReadTime(v, path, t); !st) return st;
  out = t;
  return {};
}

// Null is not treated as absent here: out then holds the four-character text "null". The path goes
// unused because no kind of value is refused.
Status ReadRaw(const JSON& v, std::string_view, std::optional<std::string>& out) {
  // Parsed text is valid UTF-8, so dumping it cannot meet an invalid byte.
  out = v.dump(-1, ' ', false, JSON::error_handler_t::replace);
  return {};
}

// The field list drives the lookup and sets the order of reading. The first failure stops it, and
// fields read before that keep their new values.
Status ReadFields(const JSON& v, std::string_view path, std::initializer_list<Field> fields) {
  if (v.is_null()) return {};
  if (!v.is_object()) return std::unexpected(JSONTypeError(v, path, "object"));
  for (const Field& field : fields) {
    const auto it = v.find(field.key);
    if (it == v.end()) continue;
    if (auto st = field.read(*it, FieldPath(path, field.key)); !st) return st;
  }
  return {};
}

// A null element becomes an empty string, because ReadList starts from a fresh element and
// ReadString leaves it alone: ["a",null] gives "a" and "".
Status ReadStringList(const JSON& v, std::string_view path,
                      std::optional<std::vector<std::string>>& out) {
  return ReadList(v, path, out, [](const JSON& e, const std::string& p, std::string& s) {
    return ReadString(e, p, s);
  });
}

}  // namespace platform::apimachinery
