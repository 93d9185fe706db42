/*
 * Turns bytes into base64 text three at a time; the caller picks the alphabet and whether a short
 * tail is padded.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// A plain base64 encoder that the fuzz targets measure the decoders against
// and build JWTs with.
namespace fuzz {

inline constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
inline constexpr std::string_view kURLAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

inline std::string EncodeBase64(std::string_view bytes, std::string_view alphabet, bool padded) {
  const auto byte = [&](size_t i) { return uint32_t{static_cast<uint8_t>(bytes[i])}; };
  std::string out;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t bits = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(bits >> shift) & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  uint32_t bits = byte(i) << 16;
  if (rest == 2) bits |= byte(i + 1) << 8;
  // A tail of n bytes gives n + 1 characters, with the missing low bits left at zero: the single
  // byte "M" (0x4D) gives the indexes 19 and 16, so "TQ", or "TQ==" when padded.
  for (size_t k = 0; k <= rest; ++k) out += alphabet[(bits >> (18 - 6 * k)) & 63];
  if (padded) out.append(3 - rest, '=');
  return out;
}

}  // namespace fuzz
