#include "platform/json/reader.h"

#include <fmt/format.h>

#include <sstream>

namespace platform::json {

namespace {

// nlohmann's messages start with "[json.exception.parse_error.101] ".
std::string WithoutExceptionTag(std::string_view what) {
  if (what.starts_with('[')) {
    const auto close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

bool OnlySpace(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

Result<Value> ParseFirst(std::string_view text) {
  if (OnlySpace(text)) return Fail("EOF");
  try {
    std::istringstream in{std::string(text)};
    Value value;
    in >> value;
    return value;
  } catch (const nlohmann::json::exception& e) {
    return Fail(WithoutExceptionTag(e.what()));
  }
}

std::string_view KindOf(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::object:
      return "object";
    case Value::value_t::array:
      return "array";
    case Value::value_t::string:
      return "string";
    case Value::value_t::boolean:
      return "bool";
    default:
      return "number";
  }
}

ObjectReader::ObjectReader(const Value& value, std::string_view type_name) : type_name_(type_name) {
  if (value.is_object()) {
    object_ = &value;
  } else if (!value.is_null()) {
    status_ = Fail(
        fmt::format("json: cannot unmarshal {} into value of type {}", KindOf(value), type_name));
  }
}

const Value* ObjectReader::Member(std::string_view key, Value::value_t type,
                                  const char* type_name) {
  if (!status_ || object_ == nullptr) return nullptr;
  const auto it = object_->find(key);
  if (it == object_->end() || it->is_null()) return nullptr;
  const bool number_ok = type == Value::value_t::number_integer &&
                         (it->is_number_integer() || it->is_number_unsigned());
  if (it->type() != type && !number_ok) {
    status_ = Fail(fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", KindOf(*it),
                               type_name_, key, type_name));
    return nullptr;
  }
  return &*it;
}

bool ObjectReader::IsNull(std::string_view key) const {
  if (!status_ || object_ == nullptr) return false;
  const auto it = object_->find(key);
  return it != object_->end() && it->is_null();
}

bool ObjectReader::Keep(Status st) {
  if (!st && status_) status_ = std::move(st);
  return static_cast<bool>(status_);
}

ObjectReader& ObjectReader::String(std::string_view key, std::string& out) {
  if (const Value* v = Member(key, Value::value_t::string, "string")) {
    out = v->get_ref<const std::string&>();
  }
  return *this;
}

ObjectReader& ObjectReader::Bool(std::string_view key, bool& out) {
  if (const Value* v = Member(key, Value::value_t::boolean, "bool")) out = v->get<bool>();
  return *this;
}

ObjectReader& ObjectReader::Int(std::string_view key, std::int64_t& out) {
  const Value* v = Member(key, Value::value_t::number_integer, "int64");
  if (v == nullptr) return *this;
  if (v->is_number_unsigned() && v->get<std::uint64_t>() > INT64_MAX) {
    status_ = Fail(fmt::format("json: cannot unmarshal number {} into field {}.{} of type int64",
                               v->dump(), type_name_, key));
    return *this;
  }
  out = v->get<std::int64_t>();
  return *this;
}

ObjectReader& ObjectReader::StringList(std::string_view key, std::vector<std::string>& out) {
  const Value* list = Member(key, Value::value_t::array, "array");
  if (list == nullptr) {
    if (IsNull(key)) out.clear();
    return *this;
  }
  out.clear();
  for (const auto& element : *list) {
    if (element.is_null()) {
      out.emplace_back();
    } else if (!element.is_string()) {
      status_ = Fail(fmt::format("json: cannot unmarshal {} into field {}.{} of type string",
                                 KindOf(element), type_name_, key));
      return *this;
    } else {
      out.push_back(element.get<std::string>());
    }
  }
  return *this;
}

}  // namespace platform::json
