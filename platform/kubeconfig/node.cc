/*
 * Sorts plain YAML scalars into kinds and implements lookup and editing on the generic value tree.
 * ResolvePlain tries the fixed token lists first, then the number patterns if the first character
 * allows one, and otherwise settles on string. A mapping is a vector of fields, so lookups are
 * linear and file order survives edits. Scalars keep their token, which BoolValue interprets only
 * when asked.
 */
#include "platform/kubeconfig/node.h"

#include <algorithm>
#include <array>
#include <regex>

namespace platform::kubeconfig {

namespace {

constexpr std::array<std::string_view, 11> kTrueTokens = {
    "y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
constexpr std::array<std::string_view, 11> kFalseTokens = {
    "n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};
constexpr std::array<std::string_view, 5> kNullTokens = {"", "~", "null", "Null", "NULL"};
constexpr std::array<std::string_view, 12> kSpecialFloats = {".inf",  ".Inf",  ".INF",  "+.inf",
                                                             "+.Inf", "+.INF", "-.inf", "-.Inf",
                                                             "-.INF", ".nan",  ".NaN",  ".NAN"};

template <std::size_t N>
bool OneOf(const std::array<std::string_view, N>& tokens, std::string_view token) {
  return std::ranges::find(tokens, token) != tokens.end();
}

bool AllDigits(std::string_view s, int base) {
  // all_of is true on an empty range, so without this check a lone "+" would pass as an integer
  // once its sign is removed.
  if (s.empty()) return false;
  return std::ranges::all_of(s, [base](char c) {
    if (base == 16) return std::isxdigit(static_cast<unsigned char>(c)) != 0;
    return c >= '0' && c < static_cast<char>('0' + base);
  });
}

// An integer in any base prefix the YAML reader accepts ("0x", "0o", "0b",
// a leading "0" for octal), with an optional sign. Underscores are gone already.
bool IsInteger(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.size() > 2 && s[0] == '0') {
    const char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x') return AllDigits(s.substr(2), 16);
    if (p == 'o') return AllDigits(s.substr(2), 8);
    if (p == 'b') return AllDigits(s.substr(2), 2);
  }
  // A leading zero means octal: "0123" passes here. "089" fails, yet still ends up a number
  // because the IsFloat pattern takes any run of digits.
  if (s.size() > 1 && s[0] == '0') return AllDigits(s.substr(1), 8);
  return AllDigits(s, 10);
}

bool IsFloat(const std::string& s) {
  static const std::regex kFloat(R"(^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$)");
  return std::regex_match(s, kFloat);
}

}  // namespace

Node::Kind ResolvePlain(std::string_view token) {
  if (OneOf(kNullTokens, token)) return Node::Kind::kNull;
  if (OneOf(kTrueTokens, token) || OneOf(kFalseTokens, token)) return Node::Kind::kBool;
  if (OneOf(kSpecialFloats, token)) return Node::Kind::kNumber;
  // The empty token has already matched kNullTokens, so front() has a character to read.
  const char first = token.front();
  if (first != '+' && first != '-' && first != '.' && (first < '0' || first > '9')) {
    return Node::Kind::kString;
  }
  // Neither number check accepts underscores, so "1_000" is tested as "1000". The caller's token
  // stays untouched.
  std::string digits;
  std::ranges::copy_if(token, std::back_inserter(digits), [](char c) { return c != '_'; });
  if (IsInteger(digits) || IsFloat(digits)) return Node::Kind::kNumber;
  return Node::Kind::kString;
}

Node Node::String(std::string value) {
  Node n;
  n.kind = Kind::kString;
  n.text = std::move(value);
  return n;
}

Node Node::Bool(bool value) {
  Node n;
  n.kind = Kind::kBool;
  n.text = value ? "true" : "false";
  return n;
}

Node Node::Mapping() {
  Node n;
  n.kind = Kind::kMapping;
  return n;
}

Node Node::Sequence() {
  Node n;
  n.kind = Kind::kSequence;
  return n;
}

bool Node::IsEmptyMapping() const {
  return kind == Kind::kNull || (kind == Kind::kMapping && fields.empty());
}

bool Node::BoolValue() const { return kind == Kind::kBool && OneOf(kTrueTokens, text); }

const Node* Node::Find(std::string_view key) const {
  auto it = std::ranges::find(fields, key, &Field::key);
  return it == fields.end() ? nullptr : &it->value;
}

Node* Node::Find(std::string_view key) {
  auto it = std::ranges::find(fields, key, &Field::key);
  return it == fields.end() ? nullptr : &it->value;
}

// An existing key keeps its position. Appending a new one may reallocate `fields`, which
// invalidates pointers obtained from an earlier Find.
void Node::Set(std::string_view key, Node value) {
  kind = Kind::kMapping;
  if (Node* existing = Find(key)) {
    *existing = std::move(value);
    return;
  }
  fields.push_back(Field{std::string(key), std::move(value)});
}

void Node::Erase(std::string_view key) {
  std::erase_if(fields, [key](const Field& f) { return f.key == key; });
}

// Compares form as well as meaning: the booleans "yes" and "true" differ, and so do two mappings
// with the same keys in another order.
bool Node::operator==(const Node& other) const {
  return kind == other.kind && text == other.text && items == other.items && fields == other.fields;
}

}  // namespace platform::kubeconfig
