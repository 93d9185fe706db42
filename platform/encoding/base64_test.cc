/*
 * Checks the base64 decoders and encoder in three ways. Tables of fixed texts pin down the decoded
 * bytes or the exact error text, offset included, with Check comparing each result. A round trip
 * then feeds both decoders from a separate encoder written here, so that a mistake in the
 * library's own encoder can't hide one in its decoders. The library's encoder is compared with
 * fixed vectors and decoded back.
 */
#include "platform/encoding/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace platform::encoding {
namespace {

// A plain encoder to check the decoders against.
std::string Encode(std::string_view data, std::string_view alphabet, bool pad) {
  std::string out;
  for (size_t i = 0; i < data.size(); i += 3) {
    const size_t n = std::min<size_t>(3, data.size() - i);
    uint32_t bits = 0;
    for (size_t k = 0; k < 3; ++k) {
      bits = bits << 8 | (k < n ? static_cast<unsigned char>(data[i + k]) : 0u);
    }
    // n bytes need n + 1 symbols: for "f", n is 1 and bits is 0x660000, whose top two sextets are
    // 25 and 32, giving "Zg"; padding then adds two "=".
    for (size_t k = 0; k < n + 1; ++k) out += alphabet[(bits >> (18 - 6 * k)) & 63];
    if (pad) out.append(3 - n, '=');
  }
  return out;
}

constexpr std::string_view kStd =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

struct Case {
  const char* name;
  // A view, so it must point at something that outlives the case; the string literals in the
  // tables do.
  std::string_view in;
  std::string want;  // The decoded bytes, or the error's text when `fails`.
  bool fails = false;
};

std::string Illegal(int offset) {
  return "illegal base64 data at input byte " + std::to_string(offset);
}

// A failed ASSERT returns from this function only, so the caller's loop goes on to the remaining
// cases, and the trace names the one that failed.
void Check(const Case& tc, const platform::Result<std::string>& got) {
  SCOPED_TRACE(tc.name);
  if (tc.fails) {
    // The message is evaluated only if the assertion fails, that is when a value exists, so
    // dereferencing got here is valid.
    ASSERT_FALSE(got.has_value()) << "decoded to " << *got;
    EXPECT_EQ(got.error().Text(), tc.want);
    EXPECT_TRUE(got.error().Is(platform::ErrorKind::kInvalidInput));
  } else {
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, tc.want);
  }
}

TEST(DecodeStdBase64Test, DecodesPaddedTextAndReportsTheBadByte) {
  // The expected offset depends on which check fails. "Zm9vYmE" ends after three symbols of its
  // second group, so 7 - 3 gives 4. "Zg=A" reports 2, the first "=", because the byte after it
  // isn't the second one, whereas "Zg=" reports the input length, 3. The NUL case passes its
  // length explicitly, since a view built from the bare literal would stop before the NUL.
  const Case cases[] = {
      {"empty", "", ""},
      {"only line breaks", "\r\n\n", ""},
      {"two pads", "Zg==", "f"},
      {"one pad", "Zm8=", "fo"},
      {"no pad needed", "Zm9vYmFy", "foobar"},
      {"both extra alphabet symbols", "+/+/", "\xfb\xff\xbf"},
      {"line breaks between groups", "Zm9v\r\nYmFy\n", "foobar"},
      {"line breaks inside a group and the padding", "Z\ng=\r\n=\n", "f"},
      {"left-over bits are accepted", "Zh==", "f"},
      {"left-over bits after two bytes", "Zm9=", "fo"},
      {"missing padding", "Zg", Illegal(0), true},
      {"short last group", "Zm9vYmE", Illegal(4), true},
      {"single symbol", "Zm9vY", Illegal(4), true},
      {"short group counted back from the end", "Zm\n9", Illegal(1), true},
      {"one pad of two", "Zg=", Illegal(3), true},
      {"one pad of two then a line break", "Zg=\n", Illegal(4), true},
      {"pad then symbol", "Zg=A", Illegal(2), true},
      {"pad first", "=", Illegal(0), true},
      {"pad after one symbol", "Z===", Illegal(1), true},
      {"pad in the second group", "Zm9v=", Illegal(4), true},
      {"three pads", "Zg===", Illegal(4), true},
      {"extra pad", "Zm8==", Illegal(4), true},
      {"data after padding", "Zg==Zg==", Illegal(4), true},
      {"data after padding and a line break", "Zg==\nZ", Illegal(5), true},
      {"url alphabet dash", "-_8=", Illegal(0), true},
      {"url alphabet underscore later", "Zm9v_A==", Illegal(4), true},
      {"blank", "Zm 9v", Illegal(2), true},
      {"tab at the end", "Zm9v\t", Illegal(4), true},
      {"non-ascii byte", "Zm\xc3\xa9", Illegal(2), true},
      {"nul byte", std::string_view("Zm9v\0", 5), Illegal(4), true},
  };
  for (const auto& tc : cases) Check(tc, DecodeStdBase64(tc.in));
}

TEST(DecodeRawURLBase64Test, DecodesUnpaddedTextAndReportsTheBadByte) {
  // Here "=" is just a byte outside the alphabet, reported at its own index: 2 in "Zg==". A lone
  // last symbol carries only six bits, too few for a byte, so "Zm9v\nY" fails at 6 - 1 = 5.
  const Case cases[] = {
      {"empty", "", ""},
      {"two symbols", "Zg", "f"},
      {"three symbols", "Zm8", "fo"},
      {"full group", "Zm9v", "foo"},
      {"jwt payload", "eyJzdWIiOiIxIn0", "{\"sub\":\"1\"}"},
      {"both extra alphabet symbols", "-_-_", "\xfb\xff\xbf"},
      {"line breaks anywhere", "Zm\r\n8\n", "fo"},
      {"left-over bits are accepted", "Zh", "f"},
      {"padding is an error", "Zg==", Illegal(2), true},
      {"padding after a full group", "Zm9v=", Illegal(4), true},
      {"one symbol", "Z", Illegal(0), true},
      {"one symbol in the last group", "Zm9vY", Illegal(4), true},
      {"one symbol after a line break", "Zm9v\nY", Illegal(5), true},
      {"standard alphabet plus", "Zm9v+A", Illegal(4), true},
      {"standard alphabet slash", "/A", Illegal(0), true},
      {"dot", "Zm9v.Zm9v", Illegal(4), true},
  };
  for (const auto& tc : cases) Check(tc, DecodeRawURLBase64(tc.in));
}

// Every one- and two-byte input, then random inputs of every length up to 200
// with line breaks sprinkled in, encoded and decoded again.
TEST(Base64RoundTripTest, DecodesWhatAnEncoderWrites) {
  // Each char of breaks_at is a position from 0 to 255, not text. A later break may split an
  // earlier "\r\n", which is harmless because the decoders skip the two characters independently.
  auto check = [](const std::string& data, const std::string& breaks_at) {
    std::string std_text = Encode(data, kStd, true);
    std::string url_text = Encode(data, kURL, false);
    for (char position : breaks_at) {
      // Where char is signed, a direct conversion would turn bytes from 128 up into huge
      // positions, which the clamp below would all move to the end.
      const size_t at = static_cast<unsigned char>(position);
      // Clamping puts the break at the end of a shorter text; insert throws for a position past
      // the end.
      std_text.insert(std::min(at, std_text.size()), "\r\n");
      url_text.insert(std::min(at, url_text.size()), "\n");
    }
    auto std_got = DecodeStdBase64(std_text);
    auto url_got = DecodeRawURLBase64(url_text);
    ASSERT_TRUE(std_got.has_value()) << std_text << ": " << std_got.error().Text();
    ASSERT_TRUE(url_got.has_value()) << url_text << ": " << url_got.error().Text();
    EXPECT_EQ(*std_got, data) << std_text;
    EXPECT_EQ(*url_got, data) << url_text;
  };
  for (int a = 0; a < 256; ++a) {
    check(std::string(1, static_cast<char>(a)), "");
    // Two-byte inputs leave a group of three symbols and one-byte inputs a group of two, so both
    // short forms are tried with every byte value.
    for (int b = 0; b < 256; ++b) check({static_cast<char>(a), static_cast<char>(b)}, "");
  }
  // The fixed seed makes a failure repeatable with the same standard library.
  std::mt19937 random(20261216);
  std::uniform_int_distribution<int> byte(0, 255);
  for (size_t length = 0; length <= 200; ++length) {
    std::string data(length, '\0');
    for (char& c : data) c = static_cast<char>(byte(random));
    std::string breaks(3, '\0');
    for (char& c : breaks) c = static_cast<char>(byte(random));
    check(data, breaks);
  }
}

TEST(EncodeStdBase64Test, MatchesTheRfcVectorsAndDecodesBack) {
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"foobar", "Zm9vYmFy"},
      {"u:p@ss", "dTpwQHNz"},
  };
  // The vectors cover all three endings: "foob" leaves one byte over and gets two pads, "fo"
  // leaves two and gets one, "foobar" none.
  for (const auto& [in, want] : vectors) EXPECT_EQ(EncodeStdBase64(in), want) << in;
  std::mt19937 random(7);
  std::uniform_int_distribution<int> byte(0, 255);
  for (size_t length = 0; length <= 64; ++length) {
    std::string data(length, '\0');
    for (char& c : data) c = static_cast<char>(byte(random));
    EXPECT_EQ(DecodeStdBase64(EncodeStdBase64(data)), data);
  }
}

}  // namespace
}  // namespace platform::encoding
