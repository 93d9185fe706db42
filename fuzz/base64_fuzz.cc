// Fuzzes both base64 decoders against a plain reference: a text decodes exactly
// when the reference accepts it, re-encoding what came out gives the text back
// (up to the unused bits of the last symbol), and every encoding decodes to
// the bytes it came from, with or without line breaks in it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/reference_base64.h"
#include "platform/encoding/base64.h"

namespace {

struct Form {
  std::string_view alphabet;
  bool padded;
};

std::string Encode(std::string_view bytes, const Form& form) {
  return fuzz::EncodeBase64(bytes, form.alphabet, form.padded);
}

std::string WithoutLineBreaks(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '\r' && c != '\n') out += c;
  }
  return out;
}

// Whether the reference reading (line breaks dropped first) accepts a text.
bool ReferenceAccepts(const std::string& text, const Form& form) {
  size_t symbols = text.size();
  if (form.padded) {
    if (text.size() % 4 != 0) return false;
    size_t padding = 0;
    while (padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    if (padding > 2) return false;
    symbols -= padding;
  } else if (text.size() % 4 == 1) {
    return false;
  }
  for (size_t i = 0; i < symbols; ++i) {
    if (form.alphabet.find(text[i]) == std::string_view::npos) return false;
  }
  return true;
}

// The canonical encoding may differ from the input only in the low bits of
// the last symbol, which carry no data.
void CheckReencoding(const std::string& input, const std::string& canonical, const Form& form) {
  FUZZ_CHECK(input.size() == canonical.size());
  size_t last = input.size();
  while (last > 0 && input[last - 1] == '=') --last;
  // Symbols in a final short group: two carry one byte (4 unused bits in the
  // second), three carry two bytes (2 unused bits in the third).
  const size_t tail = last % 4;
  for (size_t i = 0; i < input.size(); ++i) {
    if (i + 1 == last && tail != 0) {
      const size_t unused = tail == 2 ? 16 : 4;
      FUZZ_CHECK(form.alphabet.find(input[i]) / unused ==
                 form.alphabet.find(canonical[i]) / unused);
    } else {
      FUZZ_CHECK(input[i] == canonical[i]);
    }
  }
}

platform::Result<std::string> Decode(std::string_view text, const Form& form) {
  return form.padded ? platform::encoding::DecodeStdBase64(text)
                     : platform::encoding::DecodeRawURLBase64(text);
}

void FuzzDecode(std::string_view text, const Form& form) {
  const std::string stripped = WithoutLineBreaks(text);
  auto decoded = Decode(text, form);
  FUZZ_CHECK(decoded.has_value() == ReferenceAccepts(stripped, form));
  if (!decoded) {
    constexpr std::string_view kPrefix = "illegal base64 data at input byte ";
    const std::string& message = decoded.error().Text();
    FUZZ_CHECK(decoded.error().Is(platform::ErrorKind::kInvalidInput));
    FUZZ_CHECK(message.compare(0, kPrefix.size(), kPrefix) == 0);
    FUZZ_CHECK(std::stoull(message.substr(kPrefix.size())) <= text.size());
    return;
  }
  CheckReencoding(stripped, Encode(*decoded, form), form);
}

void FuzzRoundTrip(std::string_view bytes, const Form& form) {
  const std::string encoded = Encode(bytes, form);
  auto decoded = Decode(encoded, form);
  FUZZ_CHECK(decoded.has_value() && *decoded == bytes);
  // The way PEM and MIME fold long base64 text.
  std::string folded;
  for (size_t i = 0; i < encoded.size(); i += 7) folded += encoded.substr(i, 7) + "\r\n";
  decoded = Decode(folded, form);
  FUZZ_CHECK(decoded.has_value() && *decoded == bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Form form =
      (data[0] & 1) != 0 ? Form{fuzz::kStdAlphabet, true} : Form{fuzz::kURLAlphabet, false};
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 2) != 0) {
    FuzzRoundTrip(rest, form);
  } else {
    FuzzDecode(rest, form);
  }
  return 0;
}
