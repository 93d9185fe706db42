/*
 * Turns parsed values into C++ fields. Each reader deals with null first, then checks the type,
 * and writes its output only once the value is known to fit. Paths are passed down as links to
 * their parents and become text only when an error is built.
 */
#include "platform/json/reader.h"

#include <fmt/format.h>

#include "platform/json/writer.h"

namespace platform::json {

namespace {

// JSON's number grammar, which a string must follow to be read as a number.
bool IsNumberText(std::string_view s) {
  std::size_t i = 0;
  const auto digits = [&] {
    const auto start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  // A leading 0 stands alone: for "01" the cursor stops at 1 and the final length check refuses
  // it.
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  // The comma operator steps over the dot before digits() runs, so "1." fails here.
  if (i < s.size() && s[i] == '.' && (++i, !digits())) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

std::unexpected<Error> WrongType(Value v, const Path& path, std::string_view want) {
  return std::unexpected(TypeMismatch(v.Kind(), path.String(), want));
}

}  // namespace

std::string Path::String() const {
  std::vector<const Path*> chain;
  // Walks from the leaf up, so every parent must still be alive; the top level has no parent and
  // adds nothing.
  for (const Path* p = this; p->parent_ != nullptr; p = p->parent_) chain.push_back(p);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if ((*it)->is_index_) {
      out += fmt::format("[{}]", (*it)->index_);
    } else {
      if (!out.empty()) out += '.';
      out += (*it)->key_;
    }
  }
  return out;
}

Status ReadString(Value v, const Path& path, std::string& out) {
  if (v.IsNull()) return {};
  if (!v.IsString()) return WrongType(v, path, "string");
  out = v.AsString();
  return {};
}

Status ReadBool(Value v, const Path& path, bool& out) {
  if (v.IsNull()) return {};
  if (!v.IsBool()) return WrongType(v, path, "bool");
  out = v.AsBool();
  return {};
}

Status ReadInt64(Value v, const Path& path, std::int64_t& out) {
  if (v.IsNull()) return {};
  // Empty for non-numbers and for numbers that are no int64 alike, so 1.5 is reported as a number
  // that does not fit int64.
  const auto n = v.AsInt64();
  if (!n) return WrongType(v, path, "int64");
  out = *n;
  return {};
}

Status ReadStringMap(Value v, const Path& path, std::map<std::string, std::string>& out) {
  if (v.IsNull()) return {};
  if (!v.IsObject()) return WrongType(v, path, "map[string]string");
  // Filled aside, so a bad member leaves `out` untouched.
  std::map<std::string, std::string> map;
  for (const auto& [key, value] : v.Members()) {
    // Fresh for each member: a null leaves it "", not the previous text.
    std::string text;
    if (auto st = ReadString(value, path.Key(key), text); !st) return st;
    map.insert_or_assign(std::string(key), std::move(text));
  }
  out = std::move(map);
  return {};
}

Result<std::string> ReadNumberText(Value v, const Path& path) {
  if (v.IsNull()) return std::string();
  if (v.IsNumber()) return v.NumberText();
  if (!v.IsString()) return WrongType(v, path, "number");
  if (!IsNumberText(v.AsString())) return std::unexpected(NotANumber(path.String()));
  return std::string(v.AsString());
}

ObjectReader::ObjectReader(Value value, const Path& path) : path_(path) {
  // Null sets neither object_ nor an error, so Member skips every field and Done reports success.
  if (value.IsObject()) {
    object_ = value;
  } else if (!value.IsNull()) {
    status_ = WrongType(value, path, "object");
  }
}

ObjectReader& ObjectReader::Raw(std::string_view key, std::optional<std::string>& out) {
  return Member(key, out, [](Value v, const Path&, std::optional<std::string>& text) -> Status {
    if (v.IsNull()) {
      text.reset();
      return {};
    }
    Writer w;
    v.WriteTo(w);
    text = w.Take();
    return {};
  });
}

}  // namespace platform::json
