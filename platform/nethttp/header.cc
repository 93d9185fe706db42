/*
 * Keeps header values under one canonical spelling of their name. Add, Set, Del and Values pass
 * the name through CanonicalHeaderKey before touching the map, and Get reads through Values, so
 * lookups ignore case for names made of token characters. A name holding another byte is matched
 * exactly as given.
 */
#include <algorithm>
#include <cctype>

#include "platform/nethttp/http.h"

namespace platform::nethttp {

namespace {

// RFC 7230 token characters; anything else leaves a name as it was given.
bool IsTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
        return IsTokenChar(static_cast<unsigned char>(c));
      })) {
    return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    // A hyphen makes the next character start a word, so "x--a" becomes "X--A".
    upper = c == '-';
  }
  return out;
}

void Header::Add(std::string_view name, std::string value) {
  values_[CanonicalHeaderKey(name)].push_back(std::move(value));
}

void Header::Set(std::string_view name, std::string value) {
  values_[CanonicalHeaderKey(name)] = {std::move(value)};
}

void Header::Del(std::string_view name) { values_.erase(CanonicalHeaderKey(name)); }

std::string Header::Get(std::string_view name) const {
  const auto* list = Values(name);
  return list == nullptr || list->empty() ? std::string() : list->front();
}

// The pointer refers into the map: adding other names leaves it valid, deleting this one does not.
const std::vector<std::string>* Header::Values(std::string_view name) const {
  const auto it = values_.find(CanonicalHeaderKey(name));
  return it == values_.end() ? nullptr : &it->second;
}

}  // namespace platform::nethttp
