/*
 * Pins down how header names are spelled and how Header uses that spelling. The first test drives
 * CanonicalHeaderKey from a table; the second takes one Header through Add, Set and Del in turn,
 * so each step depends on the state left by the one before.
 */
#include <gtest/gtest.h>

#include "platform/nethttp/http.h"

namespace platform::nethttp {
namespace {

TEST(CanonicalHeaderKeyTest, CapitalisesEachWord) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"x-auth-token", "X-Auth-Token"},
      {"CONTENT-TYPE", "Content-Type"},
      {"accept", "Accept"},
      {"x--a", "X--A"},
      {"bad name", "bad name"},
      {"", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    EXPECT_EQ(CanonicalHeaderKey(tc.in), tc.want);
  }
}

TEST(HeaderTest, AddAppendsSetReplacesAcrossSpellings) {
  Header h;
  h.Add("x-subject-token", "a");
  h.Add("X-SUBJECT-TOKEN", "b");
  ASSERT_NE(h.Values("X-Subject-Token"), nullptr);
  EXPECT_EQ(*h.Values("X-Subject-Token"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(h.Get("x-subject-token"), "a");
  h.Set("x-Subject-token", "c");
  EXPECT_EQ(*h.Values("X-Subject-Token"), (std::vector<std::string>{"c"}));
  h.Del("X-SUBJECT-TOKEN");
  // Del removes the whole entry, so Values yields nullptr rather than an empty list.
  EXPECT_FALSE(h.Has("X-Subject-Token"));
  EXPECT_EQ(h.Get("X-Subject-Token"), "");
}

}  // namespace
}  // namespace platform::nethttp
