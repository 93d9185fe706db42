/*
 * Runs Parse and ParseFirst over small tables of texts and checks three things: which texts each
 * accepts, the message and kind a refusal carries, and where the nesting bound lies. An accepted
 * document is written back through Writer before it is compared, so a fault in WriteTo would show
 * up here too.
 */
#include "platform/json/parse.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "platform/json/writer.h"

namespace platform::json {
namespace {

std::string Compact(Value v) {
  Writer w;
  v.WriteTo(w);
  return w.Take();
}

// Nested(2) is "[[]]": the innermost array is empty, so the argument is exactly the number of
// levels.
std::string Nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ParseTest, FirstValueOrWholeText) {
  struct Case {
    const char* text;
    const char* first;  // what ParseFirst reads; nullptr: it fails
    bool whole_ok;      // whether Parse reads it
  };
  // "01" splits the two functions: a JSON number ends after a leading 0, so ParseFirst reads "0"
  // and Parse fails on the "1" left over. The bytes EF BB BF, a UTF-8 byte order mark, are skipped
  // by both.
  const Case cases[] = {
      {R"({"a":1})", R"({"a":1})", true},
      {" \t\r\n[1,2] \n", "[1,2]", true},
      {R"({"a":1} {"a":2})", R"({"a":1})", false},
      {R"({"a":1} trailing)", R"({"a":1})", false},
      {"5x", "5", false},
      {R"("s"[[[)", R"("s")", false},
      {"\xEF\xBB\xBF{}", "{}", true},
      {"", nullptr, false},
      {"   ", nullptr, false},
      {"{", nullptr, false},
      {"[1,]", nullptr, false},
      {"01", "0", false},
      {"nul", nullptr, false},
      {"/* c */ 1", nullptr, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto first = ParseFirst(tc.text);
    if (tc.first == nullptr) {
      ASSERT_FALSE(first.has_value());
      EXPECT_TRUE(first.error().Is(ErrorKind::kInvalidInput));
    } else {
      ASSERT_TRUE(first.has_value()) << first.error().Text();
      EXPECT_EQ(Compact(first->Root()), tc.first);
    }
    auto whole = Parse(tc.text);
    EXPECT_EQ(whole.has_value(), tc.whole_ok);
    if (!whole) {
      EXPECT_TRUE(whole.error().Is(ErrorKind::kInvalidInput));
    }
  }
}

TEST(ParseTest, SyntaxErrorsNameTheByteAndNeverTheInput) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Offsets count from 0, and an unexpected end is reported at the length of the text: 13 bytes up
  // to the opening quote plus the 7 of the unfinished string make 20. The number out of range is
  // placed at its last digit, byte 11. Control and non-UTF-8 bytes sit in ordinary literals
  // because a raw literal does not process \x.
  const Case cases[] = {
      {"", "json: invalid document at byte 0: unexpected end of input"},
      {R"({"password":"hunter2)", "json: invalid document at byte 20: unexpected end of input"},
      {R"({"token":secret})", "json: invalid document at byte 9: syntax error"},
      {R"({"token":"a)"
       "\x01"
       R"("})",
       "json: invalid document at byte 11: syntax error"},
      {R"(["ok","bad)"
       "\xFF"
       R"("])",
       "json: invalid document at byte 10: syntax error"},
      {R"({"exp":1e400})", "json: invalid document at byte 11: number out of range"},
      {R"({"a":1} {"b":2})", "json: invalid document at byte 8: syntax error"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto doc = Parse(tc.text);
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(doc.error().Text(), tc.want);
    EXPECT_TRUE(doc.error().Is(ErrorKind::kInvalidInput));
  }
}

TEST(ParseTest, NestingIsBoundedAtTenThousandLevels) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // The scalar 1 in the middle adds no level, so this has exactly kMaxDepth levels and one more
  // "[" around it goes past the bound.
  const std::string deep_object = [] {
    std::string s;
    for (std::size_t i = 0; i < kMaxDepth; ++i) s += R"({"k":)";
    s += "1";
    return s + std::string(kMaxDepth, '}');
  }();
  // The escaped quote after the 20,000 brackets must not end the string for the depth scan. With
  // siblings, a count that did not fall at "]" would reach 19,999 instead of 10,000. The last text
  // is both unclosed and too deep, and the depth error wins.
  const Case cases[] = {
      {"10,000 arrays", Nested(kMaxDepth), true},
      {"10,001 arrays", Nested(kMaxDepth + 1), false},
      {"10,000 objects", deep_object, true},
      {"10,001 objects", "[" + deep_object + "]", false},
      {"brackets in strings do not count",
       "[\"" + std::string(20'000, '[') + "\\\"\"," + Nested(kMaxDepth - 1) + "]", true},
      {"siblings do not add up", "[" + Nested(kMaxDepth - 1) + "," + Nested(kMaxDepth - 1) + "]",
       true},
      {"unclosed beyond the bound", std::string(kMaxDepth + 1, '['), false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto doc = Parse(tc.text);
    EXPECT_EQ(doc.has_value(), tc.ok) << (doc ? "" : doc.error().Text());
    if (!doc && !tc.ok) {
      EXPECT_TRUE(doc.error().Is(ErrorKind::kTooLarge)) << doc.error().Text();
    }
  }
  // Byte 10000, counted from 0, is the 10,001st bracket, the first one beyond the bound.
  auto refused = ParseFirst(Nested(kMaxDepth + 1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(),
            "json: invalid document at byte 10000: nested deeper than 10000 levels");
}

TEST(ParseTest, ReadsWhatAReferenceParserReads) {
  const char* const texts[] = {
      R"({"s":"a\"b\\c\/d\b\f\n\r\t\u00e9\ud83d\ude00","n":null,"t":true,"f":false})",
      R"([0,-0,1,-1,9223372036854775807,-9223372036854775808,18446744073709551615])",
      R"([1.5,-2.25e-3,1E+2,1e2,18446744073709551616,0.1])",
      R"({"nested":{"list":[[],{},[{"a":[1,{"b":null}]}]],"empty":""}})",
      R"("just a string")",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto doc = Parse(text);
    ASSERT_TRUE(doc.has_value()) << doc.error().Text();
    EXPECT_EQ(nlohmann::ordered_json::parse(Compact(doc->Root())),
              nlohmann::ordered_json::parse(text));
  }
}

}  // namespace
}  // namespace platform::json
