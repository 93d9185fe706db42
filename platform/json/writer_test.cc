/*
 * Checks the escaping of AppendString byte for byte, then reads its output back with a second JSON
 * library, and last checks the separators Writer places. The exact table matters because a reader
 * would accept several spellings of the same string.
 */
#include "platform/json/writer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace platform::json {
namespace {

std::string Encoded(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

TEST(JsonStringTest, EscapesExactly) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "abc", R"("abc")"},
      {"quote backslash", R"(a"\)", R"("a\"\\")"},
      {"short forms", "\n\r\t", R"("\n\r\t")"},
      {"backspace and form feed long", "\b\f", R"("\u0008\u000c")"},
      {"nul and unit separator", std::string("\0\x1f", 2), R"("\u0000\u001f")"},
      {"html characters", "<a>&", R"("\u003ca\u003e\u0026")"},
      {"del stays", "\x7f", "\"\x7f\""},
      {"separators", "\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"valid utf8 stays", "\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"invalid byte", "a\xffz", R"("a\ufffdz")"},
      {"overlong slash", "\xC0\xAF", R"("\ufffd\ufffd")"},
      {"surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"truncated at end", "x\xE2\x82", R"("x\ufffd\ufffd")"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(Encoded(tc.in), tc.want);
  }
}

TEST(JsonStringTest, ValidTextReadsBackUnchanged) {
  // Valid UTF-8 only, as a replaced byte could not read back the same.
  const std::string texts[] = {"", "p@ss \"w\\rd\"\n", "<script>&amp;", "\x01\x1f\x7f",
                               "\xE2\x80\xA8 \xC3\xA9"};
  for (const auto& text : texts) {
    EXPECT_EQ(nlohmann::json::parse(Encoded(text)).get<std::string>(), text);
  }
}

TEST(JsonWriterTest, PlacesCommasAndColons) {
  Writer w;
  // Covers a comma after a nested array, none before the first element, and Raw counted as a
  // value.
  w.BeginObject()
      .Key("a")
      .String("x")
      .Key("b")
      .BeginArray()
      .Int(1)
      .Int(-2)
      .Null()
      .BeginObject()
      .EndObject()
      .EndArray()
      .Key("c")
      .Bool(false)
      .Key("d")
      .Raw(R"({"e":true})")
      .EndObject();
  EXPECT_EQ(w.str(), R"({"a":"x","b":[1,-2,null,{}],"c":false,"d":{"e":true}})");
}

}  // namespace
}  // namespace platform::json
