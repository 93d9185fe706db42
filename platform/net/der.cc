/*
 * Splits DER bytes into elements and builds them. The reader returns views into the caller's bytes
 * and moves on only after an element has passed each check, so a failed read can be followed by
 * another try.
 */
#include "platform/net/der.h"

namespace platform::net::roots {

bool DerReader::Next(unsigned char tag, std::string_view* contents, std::string_view* whole) {
  // Low tag bits that are all ones announce a tag of several bytes.
  if (!Peek(tag) || (tag & 0x1f) == 0x1f || rest_.size() < 2) return false;
  std::size_t header = 2;
  std::size_t length = static_cast<unsigned char>(rest_[1]);
  if (length >= 0x80) {
    // Long form: one to four length bytes, no leading zero, and only for
    // lengths the short form cannot say. Indefinite lengths are not DER.
    const std::size_t count = length - 0x80;
    if (count == 0 || count > 4 || rest_.size() < 2 + count || rest_[2] == 0) return false;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) {
      // Big-endian: 82 01 00 has count 2 and gives length 256, with a header of 4 bytes.
      length = length << 8 | static_cast<unsigned char>(rest_[2 + i]);
    }
    if (length < 0x80) return false;
    header += count;
  }
  // Subtracting cannot wrap, since the header is known to fit, whereas adding to the length might.
  if (rest_.size() - header < length) return false;
  *contents = rest_.substr(header, length);
  if (whole != nullptr) *whole = rest_.substr(0, header + length);
  rest_.remove_prefix(header + length);
  return true;
}

bool DerReader::Skip() {
  std::string_view ignored;
  // On an empty reader the tag is 0 and Next returns false.
  return Next(PeekTag(), &ignored);
}

bool ValidOid(std::string_view contents) {
  if (contents.empty() || static_cast<unsigned char>(contents.back()) & 0x80) return false;
  bool start = true;
  for (const char c : contents) {
    const auto byte = static_cast<unsigned char>(c);
    if (start && byte == 0x80) return false;
    start = (byte & 0x80) == 0;
  }
  return true;
}

std::string DerElement(unsigned char tag, std::string_view contents) {
  std::string out(1, static_cast<char>(tag));
  const std::size_t length = contents.size();
  if (length < 0x80) {
    out.push_back(static_cast<char>(length));
  } else {
    std::string bytes;
    for (std::size_t rest = length; rest > 0; rest >>= 8) {
      bytes.insert(bytes.begin(), static_cast<char>(rest & 0xff));
    }
    // 300 bytes are written as 82 01 2c.
    out.push_back(static_cast<char>(0x80 | bytes.size()));
    out += bytes;
  }
  out += contents;
  return out;
}

}  // namespace platform::net::roots
