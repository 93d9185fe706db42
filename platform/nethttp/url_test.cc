/*
 * Covers parsing, reference resolution, the request URL check and query escaping, mostly through
 * tables whose rows are named in failures by SCOPED_TRACE. Error cases compare the full message,
 * so a change of wording in url.cc shows up here. The resolution and request checks build their
 * inputs with ParseURL and therefore depend on it working.
 */
#include "platform/nethttp/url.h"

#include <gtest/gtest.h>

namespace platform::nethttp {
namespace {

TEST(ParseURLTest, SplitsPartsAndGivesBackTheText) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    const char* hostname;
    const char* port;
    const char* path;
    const char* query;
  };
  const Case cases[] = {
      {"https://keystone.example/v3", "https", "keystone.example", "keystone.example", "", "/v3",
       ""},
      {"https://keystone.example:5000/v3/", "https", "keystone.example:5000", "keystone.example",
       "5000", "/v3/", ""},
      {"HTTPS://u:p@[::1]:8443/a%20b?x=1&y", "https", "[::1]:8443", "::1", "8443", "/a%20b",
       "x=1&y"},
      {"keystone.example/v3", "", "", "", "", "keystone.example/v3", ""},
      {"https://h?", "https", "h", "h", "", "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto u = ParseURL(tc.text);
    // ASSERT ends the test on a failed parse, before the checks below read through `u`.
    ASSERT_TRUE(u.has_value()) << u.error().Text();
    EXPECT_EQ(u->scheme, tc.scheme);
    EXPECT_EQ(u->host, tc.host);
    EXPECT_EQ(u->Hostname(), tc.hostname);
    EXPECT_EQ(u->Port(), tc.port);
    EXPECT_EQ(u->path, tc.path);
    EXPECT_EQ(u->raw_query, tc.query);
  }
  EXPECT_EQ(ParseURL("https://keystone.example:5000/v3/")->String(),
            "https://keystone.example:5000/v3/");
  // The query is empty, so the "?" comes back only through force_query.
  EXPECT_EQ(ParseURL("https://h?")->String(), "https://h?");
  // The scheme is the one part that changes: it returns in lower case.
  EXPECT_EQ(ParseURL("HTTPS://u:p@[::1]:8443/a%20b?x=1#f")->String(),
            "https://u:p@[::1]:8443/a%20b?x=1#f");
}

TEST(ParseURLTest, RejectsMalformedText) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"https://h:port/", R"(parse "https://h:port/": invalid port ":port" after host)"},
      {"https://h/\x01", R"(parse "https://h/\x01": net/url: invalid control character in URL)"},
      {"://h", R"(parse "://h": missing protocol scheme)"},
      {"https://h/%zz", R"(parse "https://h/%zz": invalid URL escape "%zz")"},
      {"https://bad host/v3", R"(parse "https://bad host/v3": invalid character " " in host name)"},
      {"https://a{b}:1/", R"(parse "https://a{b}:1/": invalid character "{" in host name)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto u = ParseURL(tc.text);
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error().Text(), tc.want);
  }
}

TEST(ResolveReferenceTest, ResolvesLocationsAgainstTheRequestURL) {
  // The port, the several path segments and the query let the rows show which of them a reference
  // keeps. "../a/./b" is first merged to "/v3/auth/../a/./b" and then reduced to "/v3/a/b".
  const URL base = *ParseURL("https://h:1/v3/auth/tokens?q=1");
  struct Case {
    const char* ref;
    const char* want;
  };
  const Case cases[] = {
      {"https://other:2/x", "https://other:2/x"},
      {"//other/x", "https://other/x"},
      {"/y", "https://h:1/y"},
      {"next", "https://h:1/v3/auth/next"},
      {"../a/./b", "https://h:1/v3/a/b"},
      {"?r=2", "https://h:1/v3/auth/tokens?r=2"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.ref);
    auto u = ResolveReference(base, tc.ref);
    ASSERT_TRUE(u.has_value()) << u.error().Text();
    EXPECT_EQ(u->String(), tc.want);
  }
}

TEST(CheckRequestURLTest, AcceptsHttpAndHttpsWithAHostAlone) {
  struct Case {
    const char* text;
    const char* want;  // "": accepted
  };
  // Every text here parses; the refusals come from CheckRequestURL alone. The upper-case "HTTP"
  // row passes because parsing has lowered it.
  const Case cases[] = {
      {"https://keystone.example/v3", ""},
      {"HTTP://[::1]:8080", ""},
      {"ftp://keystone.example/v3", R"(unsupported protocol scheme "ftp")"},
      {"//keystone.example/v3", R"(unsupported protocol scheme "")"},
      {"http:///v3", "http: no Host in request URL"},
      {"https:keystone.example", "http: no Host in request URL"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto url = ParseURL(tc.text);
    ASSERT_TRUE(url.has_value()) << url.error().Text();
    const Status checked = CheckRequestURL(*url);
    if (*tc.want == '\0') {
      EXPECT_TRUE(checked.has_value()) << checked.error().Text();
      continue;
    }
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().Text(), tc.want);
    EXPECT_TRUE(checked.error().Is(ErrorKind::kInvalidInput));
  }
}

TEST(EncodeQueryTest, SortsNamesAndEscapesLikeAForm) {
  // The accented letter is two bytes in UTF-8 and so gives two escapes, "%C3%A9".
  EXPECT_EQ(QueryEscape("a b&c=d/é~-_."), "a+b%26c%3Dd%2F%C3%A9~-_.");
  // Upper-case "A" sorts before "a b" in byte order, while the values "2" and "1" stay in the
  // order given.
  EXPECT_EQ(EncodeQuery({{"b", {"2", "1"}}, {"a b", {"x y"}}, {"A", {""}}}), "A=&a+b=x+y&b=2&b=1");
  EXPECT_EQ(EncodeQuery({}), "");
  // The final "%2" lacks a second digit and is left as it stands.
  EXPECT_EQ(Unescape("us%3Aer:p%40ss%2"), "us:er:p@ss%2");
}

}  // namespace
}  // namespace platform::nethttp
