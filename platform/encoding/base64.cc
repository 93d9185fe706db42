#include "platform/encoding/base64.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

namespace platform::encoding {

namespace {

constexpr int8_t kNotInAlphabet = -1;

using Table = std::array<int8_t, 256>;

constexpr Table MakeTable(char symbol62, char symbol63) {
  Table table{};
  table.fill(kNotInAlphabet);
  int8_t value = 0;
  for (char c = 'A'; c <= 'Z'; ++c) table[static_cast<unsigned char>(c)] = value++;
  for (char c = 'a'; c <= 'z'; ++c) table[static_cast<unsigned char>(c)] = value++;
  for (char c = '0'; c <= '9'; ++c) table[static_cast<unsigned char>(c)] = value++;
  table[static_cast<unsigned char>(symbol62)] = value++;
  table[static_cast<unsigned char>(symbol63)] = value;
  return table;
}

constexpr Table kStdTable = MakeTable('+', '/');
constexpr Table kURLTable = MakeTable('-', '_');

bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }

// The one place the decoders' error text is made.
std::unexpected<platform::Error> IllegalAt(size_t offset) {
  return platform::Fail(platform::ErrorKind::kInvalidInput,
                        fmt::format("illegal base64 data at input byte {}", offset));
}

// Decodes one text; `pos` walks the input, line breaks are skipped wherever
// they are, and each group of up to four symbols yields up to three bytes.
class Decoder {
 public:
  Decoder(std::string_view in, const Table& table, bool padded)
      : in_(in), table_(table), padded_(padded) {
    out_.reserve(in.size() / 4 * 3 + 2);
  }

  platform::Result<std::string> Run() {
    while (true) {
      std::optional<size_t> error = ReadGroup();
      if (error) return IllegalAt(*error);
      if (done_) return std::move(out_);
    }
  }

 private:
  // Reads the next group and appends its bytes; returns an error offset.
  std::optional<size_t> ReadGroup() {
    uint8_t sextets[4] = {0, 0, 0, 0};
    size_t count = 0;
    while (count < 4) {
      if (pos_ == in_.size()) return EndOfInput(sextets, count);
      const char c = in_[pos_++];
      if (IsLineBreak(c)) continue;
      const int8_t value = table_[static_cast<unsigned char>(c)];
      if (value != kNotInAlphabet) {
        sextets[count++] = static_cast<uint8_t>(value);
        continue;
      }
      if (!padded_ || c != '=') return pos_ - 1;
      return Padding(sextets, count);
    }
    Append(sextets, 3);
    return std::nullopt;
  }

  // The input ended after `count` symbols of a group. The offset reported for a
  // short group is the input length minus the symbols read, the way Go's
  // decoder counts it (line breaks inside the group shift it).
  std::optional<size_t> EndOfInput(const uint8_t* sextets, size_t count) {
    done_ = true;
    if (count == 0) return std::nullopt;
    if (count == 1 || padded_) return pos_ - count;
    Append(sextets, count - 1);
    return std::nullopt;
  }

  // A "=" came after `count` symbols: it must complete the group ("xx==" or
  // "xxx=") and only line breaks may follow.
  std::optional<size_t> Padding(const uint8_t* sextets, size_t count) {
    done_ = true;
    if (count < 2) return pos_ - 1;
    if (count == 2) {
      SkipLineBreaks();
      if (pos_ == in_.size()) return in_.size();
      if (in_[pos_] != '=') return pos_ - 1;
      ++pos_;
    }
    SkipLineBreaks();
    if (pos_ < in_.size()) return pos_;
    Append(sextets, count - 1);
    return std::nullopt;
  }

  void SkipLineBreaks() {
    while (pos_ < in_.size() && IsLineBreak(in_[pos_])) ++pos_;
  }

  // Appends the first `bytes` bytes of the 24 bits the sextets make; bits
  // beyond them are dropped unchecked.
  void Append(const uint8_t* sextets, size_t bytes) {
    const uint32_t bits = uint32_t{sextets[0]} << 18 | uint32_t{sextets[1]} << 12 |
                          uint32_t{sextets[2]} << 6 | uint32_t{sextets[3]};
    for (size_t i = 0; i < bytes; ++i) {
      out_ += static_cast<char>((bits >> (16 - 8 * i)) & 0xFF);
    }
  }

  std::string_view in_;
  const Table& table_;
  bool padded_;
  size_t pos_ = 0;
  bool done_ = false;
  std::string out_;
};

}  // namespace

platform::Result<std::string> DecodeStdBase64(std::string_view text) {
  return Decoder(text, kStdTable, /*padded=*/true).Run();
}

platform::Result<std::string> DecodeRawURLBase64(std::string_view text) {
  return Decoder(text, kURLTable, /*padded=*/false).Run();
}

std::string EncodeStdBase64(std::string_view data) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < data.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, data.size() - i);
    unsigned bits = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      bits = bits << 8 | (k < n ? static_cast<unsigned char>(data[i + k]) : 0u);
    }
    for (std::size_t k = 0; k < 4; ++k) out += k <= n ? kDigits[(bits >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

}  // namespace platform::encoding
