/*
 * Appends JSON text to one growing string. Every value and key first passes through BeforeValue,
 * which decides on the comma from has_value_, a stack with one flag per open container, and from
 * after_key_. Nothing checks that calls are balanced or that a key is followed by a value.
 */
#include "platform/json/writer.h"

#include <fmt/format.h>

#include "platform/base/utf8.h"

namespace platform::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          AppendUnicodeEscape(out, c);
          break;
        default:
          if (c < 0x20) {
            AppendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::size_t size = 0;
    // `size` is how far the loop moves on, also for a bad byte, so it must come back above zero or
    // the loop would not end.
    const long rune = DecodeRune(s, i, size);
    if (rune < 0) {
      out += "\\ufffd";
    } else if (rune == 0x2028 || rune == 0x2029) {
      AppendUnicodeEscape(out, static_cast<unsigned>(rune));
    } else {
      out.append(s.substr(i, size));
    }
    i += size;
  }
  out += '"';
}

void Writer::BeforeValue() {
  // The key has already placed the comma and marked the container, so its value adds neither.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_value_.empty()) {
    if (has_value_.back()) out_ += ',';
    has_value_.back() = true;
  }
}

Writer& Writer::BeginObject() {
  BeforeValue();
  out_ += '{';
  has_value_.push_back(false);
  return *this;
}

Writer& Writer::EndObject() {
  out_ += '}';
  // Needs an open container: pop_back on an empty vector is undefined. The parent was marked by
  // the Begin call.
  has_value_.pop_back();
  return *this;
}

Writer& Writer::BeginArray() {
  BeforeValue();
  out_ += '[';
  has_value_.push_back(false);
  return *this;
}

Writer& Writer::EndArray() {
  out_ += ']';
  has_value_.pop_back();
  return *this;
}

Writer& Writer::Key(std::string_view name) {
  BeforeValue();
  AppendString(out_, name);
  out_ += ':';
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view value) {
  BeforeValue();
  AppendString(out_, value);
  return *this;
}

Writer& Writer::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::Int(std::int64_t value) {
  BeforeValue();
  out_ += fmt::format("{}", value);
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::Raw(std::string_view json) {
  BeforeValue();
  // Inserted unchecked; empty text after a key would leave the key without a value.
  out_ += json;
  return *this;
}

}  // namespace platform::json
