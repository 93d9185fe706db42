// Fuzzes the JSON writer: the input drives a random tree of objects, arrays,
// strings (any bytes), numbers, booleans, nulls and raw inserts. The text the
// writer makes must parse (with nlohmann-json) back to the same tree, with
// every string as its UTF-8 reading (each byte that is not valid UTF-8 read as
// U+FFFD), and must hold no raw control character, "<", ">", "&", U+2028 or
// U+2029.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "platform/json/writer.h"

namespace {

using Json = nlohmann::ordered_json;

constexpr int kMaxDepth = 16;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid, shortest-form UTF-8 sequence at s[i], or 0.
size_t ValidSequence(std::string_view s, size_t i) {
  const auto at = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  const auto in = [&](size_t k, uint8_t lo, uint8_t hi) {
    return i + k < s.size() && at(k) >= lo && at(k) <= hi;
  };
  const uint8_t b0 = at(0);
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) return in(1, 0x80, 0xBF) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const uint8_t lo = b0 == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
    const uint8_t hi = b0 == 0xED ? 0x9F : 0xBF;  // no surrogates
    return in(1, lo, hi) && in(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const uint8_t lo = b0 == 0xF0 ? 0x90 : 0x80;
    const uint8_t hi = b0 == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    return in(1, lo, hi) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

std::string AsUTF8(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const size_t size = ValidSequence(s, i);
    if (size == 0) {
      out += kReplacement;
      ++i;
    } else {
      out += s.substr(i, size);
      i += size;
    }
  }
  return out;
}

// Writes one value chosen by the input and returns what it should read back as.
Json WriteValue(FuzzedDataProvider& input, platform::json::Writer& writer, int depth);

Json WriteObject(FuzzedDataProvider& input, platform::json::Writer& writer, int depth) {
  Json expected = Json::object();
  writer.BeginObject();
  const size_t count = input.ConsumeIntegralInRange<size_t>(0, 6);
  for (size_t i = 0; i < count && input.remaining_bytes() > 0; ++i) {
    const std::string key = input.ConsumeRandomLengthString(32);
    writer.Key(key);
    // A repeated key: the reader keeps the last value in the first place.
    expected[AsUTF8(key)] = WriteValue(input, writer, depth + 1);
  }
  writer.EndObject();
  return expected;
}

Json WriteArray(FuzzedDataProvider& input, platform::json::Writer& writer, int depth) {
  Json expected = Json::array();
  writer.BeginArray();
  const size_t count = input.ConsumeIntegralInRange<size_t>(0, 6);
  for (size_t i = 0; i < count && input.remaining_bytes() > 0; ++i) {
    expected.push_back(WriteValue(input, writer, depth + 1));
  }
  writer.EndArray();
  return expected;
}

Json WriteValue(FuzzedDataProvider& input, platform::json::Writer& writer, int depth) {
  const int choice = depth >= kMaxDepth ? input.ConsumeIntegralInRange(0, 3)
                                        : input.ConsumeIntegralInRange(0, 6);
  switch (choice) {
    case 0: {
      const std::string value = input.ConsumeRandomLengthString(64);
      writer.String(value);
      return AsUTF8(value);
    }
    case 1: {
      const auto value = input.ConsumeIntegral<int64_t>();
      writer.Int(value);
      return value;
    }
    case 2: {
      const bool value = input.ConsumeBool();
      writer.Bool(value);
      return value;
    }
    case 3:
      writer.Null();
      return nullptr;
    case 4:
      return WriteObject(input, writer, depth);
    case 5:
      return WriteArray(input, writer, depth);
    default: {
      // Raw inserts a value some other writer made.
      platform::json::Writer inner;
      Json expected = WriteValue(input, inner, depth + 1);
      writer.Raw(inner.str());
      return expected;
    }
  }
}

void CheckNoRawSpecials(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<uint8_t>(text[i]);
    FUZZ_CHECK(c >= 0x20 && c != '<' && c != '>' && c != '&');
  }
  FUZZ_CHECK(text.find("\xE2\x80\xA8") == std::string_view::npos);
  FUZZ_CHECK(text.find("\xE2\x80\xA9") == std::string_view::npos);
}

Json Parse(const std::string& text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    std::fprintf(stderr, "writer made invalid JSON (%s): %s\n", e.what(), text.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  platform::json::Writer writer;
  const Json expected = WriteValue(input, writer, 0);
  CheckNoRawSpecials(writer.str());
  FUZZ_CHECK(Parse(writer.str()) == expected);

  // AppendString on its own, after text already in the buffer.
  std::string out = "x";
  const std::string rest = input.ConsumeRemainingBytesAsString();
  platform::json::AppendString(out, rest);
  CheckNoRawSpecials(out);
  FUZZ_CHECK(Parse(out.substr(1)) == Json(AsUTF8(rest)));
  return 0;
}
