#pragma once

// Reading and writing DER elements, for the walks over certificates that
// avoid decoding them. Definite lengths only, single-byte tags only: what
// falls outside is refused, and callers leave it to OpenSSL.
// Internal to platform/net.

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::net::roots {

inline constexpr unsigned char kDerBoolean = 0x01;
inline constexpr unsigned char kDerInteger = 0x02;
inline constexpr unsigned char kDerBitString = 0x03;
inline constexpr unsigned char kDerOctetString = 0x04;
inline constexpr unsigned char kDerOid = 0x06;
inline constexpr unsigned char kDerSequence = 0x30;
inline constexpr unsigned char kDerSet = 0x31;

// Reads DER elements one after another from a span of bytes.
class DerReader {
 public:
  explicit DerReader(std::string_view bytes) : rest_(bytes) {}

  bool empty() const { return rest_.empty(); }
  // The next element's tag; 0 when there is none.
  unsigned char PeekTag() const { return rest_.empty() ? 0 : static_cast<unsigned char>(rest_[0]); }
  bool Peek(unsigned char tag) const { return !rest_.empty() && PeekTag() == tag; }

  // The next element, which must have `tag`: its contents, and the whole
  // element with tag and length. False on another tag or a bad length, which
  // leaves the reader where it was.
  bool Next(unsigned char tag, std::string_view* contents, std::string_view* whole = nullptr);

  // The next element whatever its tag.
  bool Skip();

 private:
  std::string_view rest_;
};

// An OBJECT IDENTIFIER's contents as OpenSSL accepts them: not empty, no
// sub-identifier starting with a padding byte, the last one complete.
bool ValidOid(std::string_view contents);

// The element with `tag` and `contents`, its length in DER's shortest form.
std::string DerElement(unsigned char tag, std::string_view contents);

}  // namespace platform::net::roots
