/*
 * Makes text fit for messages by walking it one code point at a time and escaping what should not
 * be shown raw. Both public functions share the decoding loop and the ASCII escapes; Quote also
 * escapes quotes, backslashes and non-printing characters, while EscapeControls stops at control
 * characters and invalid bytes.
 */
#include "platform/base/quote.h"

#include <fmt/format.h>

#include "platform/base/utf8.h"

namespace platform {

namespace {

// Characters outside ASCII that are not shown as they are: C1 controls, spaces
// other than the ASCII blank, line and paragraph separators, format characters,
// private use and non-characters.
bool IsNonPrinting(long r) {
  if (r >= 0x80 && r <= 0xA0) return true;
  if (r == 0xAD || r == 0x1680 || r == 0x180E) return true;
  if (r >= 0x2000 && r <= 0x200F) return true;
  if (r >= 0x2028 && r <= 0x202F) return true;
  if (r >= 0x205F && r <= 0x206F) return true;
  if (r == 0x3000 || r == 0xFEFF) return true;
  if (r >= 0xE000 && r <= 0xF8FF) return true;
  if (r >= 0xFFF9 && r <= 0xFFFB) return true;
  // Matches the last two code points of every plane: 0x1FFFE & 0xFFFE is 0xFFFE, and so is 0x1FFFF
  // & 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return true;
  return r >= 0xF0000;
}

void AppendAsciiEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      // Controls without a short form get two hex digits, so ESC becomes \x1b.
      out += fmt::format("\\x{:02x}", c);
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    std::size_t size = 0;
    const long r = DecodeRune(s, i, size);
    if (r < 0) {
      // A negative rune marks invalid UTF-8. The raw byte is shown, as there is no code point to
      // print.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r < 0x20 || r == 0x7F) {
      AppendAsciiEscape(out, static_cast<unsigned char>(r));
    } else if (r >= 0x80 && IsNonPrinting(r)) {
      out += r > 0xFFFF ? fmt::format("\\U{:08x}", r) : fmt::format("\\u{:04x}", r);
    } else {
      out.append(s.substr(i, size));
    }
    i += size;
  }
  out += '"';
  return out;
}

std::string EscapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t size = 0;
    const long r = DecodeRune(s, i, size);
    if (r < 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
    } else if (r < 0x20 || r == 0x7F) {
      AppendAsciiEscape(out, static_cast<unsigned char>(r));
    } else if (r >= 0x80 && r <= 0x9F) {
      // The range ends at 0x9F, so a no-break space (U+00A0) stays here although Quote escapes it.
      out += fmt::format("\\u{:04x}", r);
    } else {
      // Backslashes are copied too, so an ESC byte and the typed text \x1b look alike in the
      // result, which therefore cannot be decoded back.
      out.append(s.substr(i, size));
    }
    i += size;
  }
  return out;
}

}  // namespace platform
