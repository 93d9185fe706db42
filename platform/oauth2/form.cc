/*
 * Writes and reads form bodies held as a map from name to one value. EncodeForm escapes names and
 * values alike, and DecodeForm splits the body before decoding, so an escaped '&' or '=' stays
 * part of its text. The first bad escape ends decoding with an error and no partial form.
 */
#include "platform/oauth2/form.h"

#include <fmt/format.h>

#include <cctype>

namespace platform::oauth2 {

namespace {

bool IsUnreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

void AppendEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] != '%') {
      out += s[i];
    } else {
      // Both digits must lie inside the text; a cut-off escape such as "%2" gets -1 and fails like
      // "%zz".
      const int hi = i + 2 < s.size() ? HexValue(s[i + 1]) : -1;
      const int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return Fail(ErrorKind::kInvalidInput,
                    fmt::format("invalid URL escape \"{}\"", s.substr(i, 3)));
      }
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    }
  }
  return out;
}

}  // namespace

std::string EncodeForm(const Form& form) {
  std::string out;
  for (const auto& [name, value] : form) {
    if (!out.empty()) out += '&';
    AppendEscaped(out, name);
    out += '=';
    AppendEscaped(out, value);
  }
  return out;
}

Result<Form> DecodeForm(std::string_view body) {
  Form form;
  while (!body.empty()) {
    const auto amp = body.find('&');
    const auto pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    // Skips the empty pieces left by doubled or trailing separators, as in "a=1&&b=2&".
    if (pair.empty()) continue;
    // Only the first '=' splits, so "a=b=c" gives the value "b=c"; a pair without one is a name
    // with an empty value.
    const auto eq = pair.find('=');
    auto name = Unescape(pair.substr(0, eq));
    if (!name) return Forward(name);
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) return Forward(value);
    form.emplace(std::move(*name), std::move(*value));
  }
  return form;
}

}  // namespace platform::oauth2
