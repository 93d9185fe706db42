#pragma once

// Strict reading of JSON into records. Type mismatches fail with an error that
// names the path of the field; null leaves a field at its empty value (absent
// for optional ones); keys the record does not know are ignored, so newer
// servers can add fields. nlohmann's exceptions never leave these functions.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/apimachinery/time.h"
#include "platform/base/error.h"

namespace platform::apimachinery {

// Keeps the keys in document order, so raw sub-documents survive unchanged.
using JSON = nlohmann::ordered_json;

Result<JSON> ParseJSON(std::string_view text);

// The one place where decoding messages are built.
Error JSONTypeError(const JSON& value, std::string_view path, std::string_view want);

std::string FieldPath(std::string_view parent, std::string_view key);
std::string IndexPath(std::string_view parent, std::size_t index);

Status ReadString(const JSON& v, std::string_view path, std::string& out);
Status ReadInt64(const JSON& v, std::string_view path, std::int64_t& out);
Status ReadOptionalInt64(const JSON& v, std::string_view path, std::optional<std::int64_t>& out);
Status ReadOptionalBool(const JSON& v, std::string_view path, std::optional<bool>& out);
Status ReadStringMap(const JSON& v, std::string_view path,
                     std::optional<std::map<std::string, std::string>>& out);
// null gives the zero time; a text is read as RFC 3339 into local time.
Status ReadTime(const JSON& v, std::string_view path, Time& out);
Status ReadOptionalTime(const JSON& v, std::string_view path, std::optional<Time>& out);
// Any JSON value, kept as compact text.
Status ReadRaw(const JSON& v, std::string_view path, std::optional<std::string>& out);

using FieldFunc = std::function<Status(const JSON& value, const std::string& path)>;
struct Field {
  std::string_view key;
  FieldFunc read;
};

// Reads an object by its known keys (exact spelling); null reads as nothing.
Status ReadFields(const JSON& v, std::string_view path, std::initializer_list<Field> fields);

template <class T, class ReadElement>
Status ReadList(const JSON& v, std::string_view path, std::optional<std::vector<T>>& out,
                ReadElement read_element) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_array()) return std::unexpected(JSONTypeError(v, path, "array"));
  std::vector<T> list;
  list.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    T element{};
    if (auto st = read_element(v[i], IndexPath(path, i), element); !st) return st;
    list.push_back(std::move(element));
  }
  out = std::move(list);
  return {};
}

Status ReadStringList(const JSON& v, std::string_view path,
                      std::optional<std::vector<std::string>>& out);

}  // namespace platform::apimachinery
