/*
 * Table tests for the two escaping functions, each row giving an input and the exact text wanted.
 * Several inputs appear in both tables, such as the truncated sequence, which both functions
 * escape, and the emoji, which both keep.
 */
#include "platform/base/quote.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(QuoteTest, EscapesLikeTheMessagesExpect) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Inputs with a NUL are built with an explicit length, since a plain literal would end at the
  // NUL. The truncated sequence yields one escape per byte, not one for the whole.
  const Case cases[] = {
      {"plain", "username", R"("username")"},
      {"empty", "", R"("")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"named controls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other control", std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"nul", std::string("a\0b", 3), R"("a\x00b")"},
      {"printable utf8", "M\xC3\xBCnchen \xE6\x97\xA5", "\"M\xC3\xBCnchen \xE6\x97\xA5\""},
      {"invalid byte", "a\xff", R"("a\xff")"},
      {"truncated sequence", "\xE6\x97", R"("\xe6\x97")"},
      {"c1 control", "\xC2\x85", R"("\u0085")"},
      {"no-break space", "\xC2\xA0", R"("\u00a0")"},
      {"line separator", "\xE2\x80\xA8", R"("\u2028")"},
      {"byte order mark", "\xEF\xBB\xBF", R"("\ufeff")"},
      {"emoji", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(Quote(tc.in), tc.want);
  }
}

// What a peer sent, shown without a control character reaching the terminal
// and otherwise as it came.
TEST(EscapeControlsTest, EscapesControlsAndBytesThatAreNotUtf8) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"a reason phrase", "407 Proxy Authentication Required", "407 Proxy Authentication Required"},
      {"quotes and backslashes stay", R"(a "b" \c)", R"(a "b" \c)"},
      {"printable utf8 stays", "M\xC3\xBCnchen \xE6\x97\xA5 \xF0\x9F\x98\x80",
       "M\xC3\xBCnchen \xE6\x97\xA5 \xF0\x9F\x98\x80"},
      {"an escape sequence", "OK\x1b[2J\x1b]0;owned\x07", R"(OK\x1b[2J\x1b]0;owned\a)"},
      {"line breaks and tabs", "a\r\nb\tc", R"(a\r\nb\tc)"},
      {"nul and del", std::string("a\0b\x7f", 4), R"(a\x00b\x7f)"},
      {"c1 controls",
       "\xC2\x9B"
       "31m\xC2\x85",
       R"(\u009b31m\u0085)"},
      {"the first character after them stays", "\xC2\xA0", "\xC2\xA0"},
      {"a lone c1 byte",
       "\x9b"
       "31m",
       R"(\x9b31m)"},
      {"a truncated sequence", "\xE6\x97", R"(\xe6\x97)"},
      {"an overlong form of ESC", "\xC0\x9B", R"(\xc0\x9b)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(EscapeControls(tc.in), tc.want);
  }
}

}  // namespace
}  // namespace platform
