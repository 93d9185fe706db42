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
#include "fuzz/utf8_reference.h"
#include "platform/json/writer.h"

namespace {

using Json = nlohmann::ordered_json;

constexpr int kMaxDepth = 16;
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
    expected[fuzz::AsUTF8(key)] = WriteValue(input, writer, depth + 1);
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
  const int choice =
      depth >= kMaxDepth ? input.ConsumeIntegralInRange(0, 3) : input.ConsumeIntegralInRange(0, 6);
  switch (choice) {
    case 0: {
      const std::string value = input.ConsumeRandomLengthString(64);
      writer.String(value);
      return fuzz::AsUTF8(value);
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
  FUZZ_CHECK(Parse(out.substr(1)) == Json(fuzz::AsUTF8(rest)));
  return 0;
}
