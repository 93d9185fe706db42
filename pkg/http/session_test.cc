/*
 * Checks the session against real local servers, and the status mapping and redirect rule also by
 * direct calls. The fixture starts two HTTPS servers and a plain HTTP one, whose echo route sends
 * each request back as JSON; a test reads that answer into an Echo and so sees what went over the
 * wire, after every header step and redirect. Further routes answer with a chosen status,
 * redirect, loop or body. The /body route reads the fixture's shared body_, so a test sets that
 * before it sends.
 */
#include "pkg/http/session.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/json/reader.h"
#include "platform/transport/transport.h"
#include "tests/support/requests.h"
#include "tests/support/servers.h"

namespace http {
namespace {

using platform::nethttp::Request;
using test_support::MakeRequest;
using test_support::RunningServer;
using test_support::TestCA;
using test_support::TestCert;

// A record for RequestJSON: one string member.
struct Echo {
  // These three stay empty when the answer lacks the member or holds null for it.
  std::string method;
  std::string target;
  std::string body;
  // Header name to an array of its values, as EchoHandler builds it; null when the answer has no
  // such member.
  nlohmann::json headers;
};
// The session's DecoderFor template finds this by argument-dependent lookup, so it has to stay in
// the namespace of Echo. The headers are taken as raw JSON text first, because their names are not
// known beforehand.
platform::Status UnmarshalJSON(platform::json::Value v, Echo& out) {
  std::optional<std::string> headers;
  auto st = platform::json::ObjectReader(v, platform::json::Path())
                .Field("method", out.method)
                .Field("target", out.target)
                .Field("body", out.body)
                .Raw("headers", headers)
                .Done();
  // Parsed only after a successful read that found the member; the documents served by /body have
  // none.
  if (st && headers) out.headers = nlohmann::json::parse(*headers);
  return st;
}

struct Body {
  std::string text;
};
// Found by argument-dependent lookup like UnmarshalJSON. The text goes in unescaped, so a test
// must use one without quotes, backslashes or control characters: "hi" gives {"text":"hi"}.
platform::Result<std::string> MarshalJSON(const Body& b) { return "{\"text\":\"" + b.text + "\"}"; }

void EchoHandler(const httplib::Request& req, httplib::Response& res) {
  nlohmann::json headers = nlohmann::json::object();
  // The first push_back turns the new null entry into an array, so even a single value arrives as
  // a list and a header sent twice shows both values.
  for (const auto& [name, value] : req.headers) headers[name].push_back(value);
  nlohmann::json out = {
      {"method", req.method}, {"target", req.target}, {"body", req.body}, {"headers", headers}};
  res.set_content(out.dump(), "application/json");
}

// Two HTTPS servers (two ports) with the same localhost certificate, and
// sessions that trust exactly that certificate.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both get the same routes, so a redirect can land on either and only the port differs.
    for (RunningServer* s : {&server_, &other_port_}) {
      auto& h = s->server();
      h.Get("/echo", EchoHandler);
      h.Post("/echo", EchoHandler);
      // The status is taken from the path: /status/404 answers 404.
      h.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        res.status = std::stoi(req.matches[1]);
        // 204 and 304 have no body; writing one would corrupt the next answer
        // on the connection.
        if (res.status != 204 && res.status != 304) res.set_content("{}", "application/json");
      });
      // The target comes from the `to` parameter, so each test picks its own hop.
      h.Get(R"(/redirect)", [](const httplib::Request& req, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", req.get_param_value("to"));
      });
      // Each visit points one further, /loop/0 to /loop/1 and so on without end; only the client's
      // own limit stops the chain.
      h.Get(R"(/loop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        res.status = 307;
        res.set_header("Location", "/loop/" + std::to_string(std::stoi(req.matches[1]) + 1));
      });
      // Captures the fixture and reads body_ when the request arrives, not when the route is
      // registered.
      h.Get("/body", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(body_, "application/json");
      });
      s->Start();
    }
    // Only the echo route is needed here: the server is the target of a hop from https that must
    // be refused, so a followed hop would show up as a successful echo.
    plain_.server().Get("/echo", EchoHandler);
    plain_.Start();
  }

  // The default empty token means that no X-Auth-Token is added, which the tests of bare requests
  // rely on.
  Session NewTestSession(std::string token = "") const {
    platform::transport::TransportOptions o;
    o.tls.root_pems = std::vector<std::string>{cert_.cert_pem};
    return NewSession(platform::nethttp::Client(*platform::transport::Transport::New(o)), token);
  }

  // Points at server_; a test that wants another server takes that server's own Url().
  std::string Url(const std::string& path) const { return server_.Url() + path; }

  // Members are initialised in this order, and each needs the one before: the CA issues the
  // certificate, and the two HTTPS servers are built with it.
  TestCA ca_{"session test CA"};
  TestCert cert_ = ca_.IssueLocalhost();
  RunningServer server_{cert_};
  RunningServer other_port_{cert_};
  // Built without a certificate, so it speaks plain HTTP.
  RunningServer plain_;
  std::string body_;
};

TEST_F(SessionTest, MapsEveryStatusToItsMessageAndKindByTheTable) {
  struct Case {
    int status;
    const char* message;  // nullptr: success
    platform::ErrorKind kind;
  };
  using K = platform::ErrorKind;
  // The rows from 203 on have no entry of their own in the table. They show that an unlisted 2xx
  // is an error, and that of the unlisted codes only a 4xx, here 402, gets kInvalidInput.
  const Case cases[] = {
      {200, nullptr, K::kOther},
      {201, nullptr, K::kOther},
      {202, nullptr, K::kOther},
      {204, nullptr, K::kOther},
      {206, nullptr, K::kOther},
      {400, "bad request", K::kInvalidInput},
      {401, "unauthorised", K::kUnauthenticated},
      {403, "forbidden", K::kPermission},
      {404, "not found", K::kNotFound},
      {405, "method not allowed", K::kInvalidInput},
      {409, "conflict", K::kInvalidInput},
      {413, "over limit", K::kTooLarge},
      {415, "bad media type", K::kInvalidInput},
      {422, "unprocessable", K::kInvalidInput},
      {429, "too many request", K::kOther},
      {500, "instance fault / server err", K::kOther},
      {501, "not implemented", K::kOther},
      {503, "service unavailable", K::kOther},
      {203, "unexpected response status code", K::kOther},
      {205, "unexpected response status code", K::kOther},
      {207, "unexpected response status code", K::kOther},
      {300, "unexpected response status code", K::kOther},
      {302, "unexpected response status code", K::kOther},  // a redirect without Location
      {304, "unexpected response status code", K::kOther},
      {402, "unexpected response status code", K::kInvalidInput},
      {502, "unexpected response status code", K::kOther},
      {504, "unexpected response status code", K::kOther},
  };
  const Session session = NewTestSession();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.status);
    const Reply reply =
        session.Request("GET", Url("/status/" + std::to_string(tc.status)), nullptr, {}, {});
    // Request, unlike RequestJSON, returns the response beside an error status, so it must be
    // there in every row. The streamed text is evaluated only on failure, when the error is what
    // explains the missing response.
    ASSERT_TRUE(reply.response.has_value()) << reply.error->Text();
    EXPECT_EQ(reply.response->status_code, tc.status);
    if (tc.message == nullptr) {
      EXPECT_FALSE(reply.error.has_value()) << reply.error->Text();
    } else {
      ASSERT_TRUE(reply.error.has_value());
      // The defaulted operator== compares status, message and kind together.
      EXPECT_EQ(*reply.error, (Error{tc.status, tc.message, tc.kind}));
    }
  }
}

TEST(ErrorTest, TextShowsStatusThenMessage) {
  // Kind is left at its default, as Text() does not show it.
  EXPECT_EQ((Error{203, "unexpected response status code"}).Text(),
            "status 203: err unexpected response status code");
  EXPECT_EQ((Error{401, "unauthorised"}).Text(), "status 401: err unauthorised");
  EXPECT_EQ((Error{429, "too many request"}).Text(), "status 429: err too many request");
}

TEST(CheckHTTPResponseStatusCodeTest, ATransportErrorWinsOverAnyResponse) {
  platform::nethttp::Response ok;
  ok.status_code = 200;
  const platform::Error failure(platform::ErrorKind::kNetwork, "dial tcp: refused");
  const Error expected{500, "dial tcp: refused", platform::ErrorKind::kNetwork};
  // A 200 response is passed as well, to show that the error is looked at first; the last check
  // passes the same response alone and gets no error.
  EXPECT_EQ(checkHTTPResponseStatusCode(&ok, &failure), expected);
  EXPECT_EQ(checkHTTPResponseStatusCode(nullptr, &failure), expected);
  EXPECT_EQ(checkHTTPResponseStatusCode(&ok, nullptr), std::nullopt);
}

TEST_F(SessionTest, ATransportFailureIsStatus500WithTheTransportTextAndKind) {
  // The test counts on nothing listening on port 1 of the loopback address, so that the connection
  // is refused at once.
  const std::string url = "https://127.0.0.1:1/v3/auth/tokens";
  const Reply reply = NewTestSession().Request("GET", url, nullptr, {}, {});
  EXPECT_FALSE(reply.response.has_value());
  ASSERT_TRUE(reply.error.has_value());
  EXPECT_EQ(reply.error->StatusCode, 500);
  EXPECT_TRUE(reply.error->Is(platform::ErrorKind::kNetwork));
  // The transport puts the method and the quoted URL in front of the cause, and the session passes
  // the text on unchanged.
  EXPECT_EQ(reply.error->Message, "Get \"" + url + "\": dial tcp 127.0.0.1:1: Connection refused");
}

TEST_F(SessionTest, RequestJSONAppliesHeadersInOrder) {
  Session session = NewTestSession("session-token");
  session.Headers.Set("X-Default", "d1");
  session.Headers.Add("X-Default", "d2");  // only the first value is set
  session.Headers.Set("X-Caller", "from-session");

  // Each of these headers meets a different rule. RequestJSON keeps a Content-Type that is
  // present, Request replaces Accept, NewRequest adds the session's token behind the caller's, and
  // Do replaces X-Caller with the session's default.
  Header caller;
  caller.Set("Content-Type", "text/x-caller");
  caller.Set("Accept", "text/html");
  caller.Add("X-Auth-Token", "caller-token");
  caller.Set("X-Caller", "from-caller");
  Echo echo;
  const Body body{"hi"};
  const Reply reply = session.RequestJSON("POST", Url("/echo"), nullptr, caller, &body, &echo);
  ASSERT_FALSE(reply.error.has_value()) << reply.error->Text();
  ASSERT_TRUE(reply.response.has_value());
  EXPECT_EQ(echo.method, "POST");
  EXPECT_EQ(echo.body, R"({"text":"hi"})");
  EXPECT_EQ(echo.headers["Content-Type"], nlohmann::json({"text/x-caller"}));
  EXPECT_EQ(echo.headers["Accept"], nlohmann::json({"application/json"}));
  // The order matters here: the caller's value comes first, because the token is added to a map
  // that already holds it.
  EXPECT_EQ(echo.headers["X-Auth-Token"], nlohmann::json({"caller-token", "session-token"}));
  EXPECT_EQ(echo.headers["X-Default"], nlohmann::json({"d1"}));
  EXPECT_EQ(echo.headers["X-Caller"], nlohmann::json({"from-session"}));

  // Without a caller map and without a body: Content-Type is still added, and
  // a GET carries no Content-Length.
  Echo bare;
  // The literal nullptr for the body picks the std::nullptr_t overload, as no Body type could be
  // deduced from it.
  const Reply get =
      NewTestSession().RequestJSON("GET", Url("/echo"), nullptr, std::nullopt, nullptr, &bare);
  ASSERT_FALSE(get.error.has_value()) << get.error->Text();
  EXPECT_EQ(bare.headers["Content-Type"], nlohmann::json({"application/json"}));
  EXPECT_EQ(bare.headers["Accept"], nlohmann::json({"application/json"}));
  EXPECT_FALSE(bare.headers.contains("Content-Length"));
  // This session was made with an empty token, so the header is left out rather than sent empty.
  EXPECT_FALSE(bare.headers.contains("X-Auth-Token"));
}

TEST_F(SessionTest, AppendsTheEncodedQuery) {
  const Session session = NewTestSession();
  struct Case {
    const char* name;
    std::optional<Params> params;
    const char* want_target;
  };
  // No map leaves the URL as it is, while an empty one still adds the question mark. In the last
  // row names are sorted, "a b" before "b", but the values of one name keep their order, 2 before
  // 1. A space becomes +, & becomes %26, and é becomes its two UTF-8 bytes, %C3%A9.
  const Case cases[] = {
      {"none", std::nullopt, "/echo"},
      {"empty", Params{}, "/echo?"},
      {"sorted", Params{{"b", {"2", "1"}}, {"a b", {"x&y", "é"}}},
       "/echo?a+b=x%26y&a+b=%C3%A9&b=2&b=1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Echo echo;
    // The pointer leads into the table entry, which outlives the call.
    const Reply reply = session.RequestJSON("GET", Url("/echo"), tc.params ? &*tc.params : nullptr,
                                            std::nullopt, nullptr, &echo);
    ASSERT_FALSE(reply.error.has_value()) << reply.error->Text();
    EXPECT_EQ(echo.target, tc.want_target);
  }
}

TEST_F(SessionTest, DecodesOnlyWhatTheRecordHasAndFailsOnBadJSON) {
  const Session session = NewTestSession();
  // One bracket more than the 10000 levels allowed; counted from zero, the one too many stands at
  // byte 10000, the offset in the expected message.
  const std::string too_deep(10'001, '[');
  struct Case {
    const char* body;
    const char* error;  // nullptr: success
  };
  // The first row succeeds although it has an unknown member, a null and text after the value: the
  // first is skipped, the null leaves target empty, and only the first JSON value is read. In the
  // third row the input ends after its 10 bytes, hence byte 10.
  const Case cases[] = {
      {R"({"method":"m","extra":{"x":[1]},"target":null} trailing)", nullptr},
      {"", "json: invalid document at byte 0: unexpected end of input"},
      {R"({"method":)", "json: invalid document at byte 10: unexpected end of input"},
      {R"({"method":5})", "json: cannot unmarshal number into field method of type string"},
      {too_deep.c_str(), "json: invalid document at byte 10000: nested deeper than 10000 levels"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    // Has to be set before the request, since the /body route serves whatever it holds at that
    // moment.
    body_ = tc.body;
    Echo echo;
    const Reply reply =
        session.RequestJSON("GET", Url("/body"), nullptr, std::nullopt, nullptr, &echo);
    if (tc.error == nullptr) {
      ASSERT_FALSE(reply.error.has_value()) << reply.error->Text();
      EXPECT_EQ(echo.method, "m");
      EXPECT_EQ(echo.target, "");
      continue;
    }
    // The server answered 200, yet a body that cannot be decoded leaves no response in the Reply.
    EXPECT_FALSE(reply.response.has_value());
    ASSERT_TRUE(reply.error.has_value());
    EXPECT_EQ(reply.error->StatusCode, 500);
    // Only the beginning is compared, so the message may go on after it.
    EXPECT_TRUE(reply.error->Message.starts_with(tc.error)) << reply.error->Message;
  }
  // An error status is not decoded and comes without a response.
  Echo echo;
  // The route answers 401 with the body {}, which would decode without error; the result shows
  // that the status is judged first.
  const Reply denied =
      session.RequestJSON("GET", Url("/status/401"), nullptr, std::nullopt, nullptr, &echo);
  EXPECT_FALSE(denied.response.has_value());
  EXPECT_EQ(denied.error, (Error{401, "unauthorised", platform::ErrorKind::kUnauthenticated}));
}

TEST_F(SessionTest, BuildingErrorsStayUnchangedInNewRequestAndBecome500InRequest) {
  const Session session = NewTestSession();
  // The space is not a token character, so the method is refused before the URL is parsed.
  auto bad_method = session.NewRequest("BAD METHOD", Url("/echo"), std::nullopt, std::nullopt);
  ASSERT_FALSE(bad_method.has_value());
  EXPECT_EQ(bad_method.error().Text(), "net/http: invalid method \"BAD METHOD\"");
  auto bad_url = session.NewRequest("GET", "https://h:x/", std::nullopt, std::nullopt);
  ASSERT_FALSE(bad_url.has_value());
  EXPECT_EQ(bad_url.error().Text(), "parse \"https://h:x/\": invalid port \":x\" after host");

  // The same bad URL as above, now through Request: text and kind stay, and status 500 is added.
  const Reply reply = session.Request("GET", "https://h:x/", nullptr, std::nullopt, std::nullopt);
  EXPECT_EQ(reply.error, (Error{500, "parse \"https://h:x/\": invalid port \":x\" after host",
                                platform::ErrorKind::kInvalidInput}));
}

// The session's requests show their URL in its standard form, and one the
// transport cannot send fails there, as status 500 of the transport's kind.
TEST_F(SessionTest, AURLTheTransportCannotSendIsStatus500InItsStandardForm) {
  struct Case {
    const char* url;
    const char* want;
  };
  // These URLs all parse, so it is the transport that refuses them. The scheme is shown in lower
  // case; without the two slashes there is no host; and in the last row the user part and the
  // empty fragment are gone from the text while the host is still missing.
  const Case cases[] = {
      {"FTP://keystone.example/v3",
       R"(Get "ftp://keystone.example/v3": unsupported protocol scheme "ftp")"},
      {"HTTPS:keystone.example", R"(Get "https:keystone.example": http: no Host in request URL)"},
      {"https://u:p@/v3#", R"(Get "https:///v3": http: no Host in request URL)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    // Neither the response nor a network is needed: the refusal comes before any connection, as
    // the kind kInvalidInput shows.
    const Reply reply = NewTestSession().Request("GET", tc.url, nullptr, {}, {});
    EXPECT_FALSE(reply.response.has_value());
    ASSERT_TRUE(reply.error.has_value());
    EXPECT_EQ(reply.error->Message, tc.want);
    EXPECT_EQ(reply.error->StatusCode, 500);
    EXPECT_EQ(reply.error->Kind, platform::ErrorKind::kInvalidInput);
  }
}

TEST(CheckRedirectFuncTest, ChecksArgumentsAndKeepsCredentialsOnlyForTheSamePeer) {
  // Stands for the start of the chain: its host and port are what each hop is compared with, and
  // its Authorization is the value to restore.
  Request first = MakeRequest("GET", "https://keystone.example/v3/auth/tokens");
  first.header.Set("Authorization", "Bearer first");
  const std::vector<Request> via{first};

  auto refused = checkRedirectFunc(nullptr, via);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "req arguemnt not defined");
  EXPECT_TRUE(refused.error().Is(platform::ErrorKind::kInvalidInput));
  Request next = MakeRequest("GET", "https://keystone.example/x");
  // An empty list leaves no first request to compare with, so it is an error like a null request.
  auto no_via = checkRedirectFunc(&next, {});
  ASSERT_FALSE(no_via.has_value());
  EXPECT_EQ(no_via.error().Text(), "via arguemnt not defined");
  EXPECT_TRUE(no_via.error().Is(platform::ErrorKind::kInvalidInput));

  struct Case {
    const char* url;
    const char* authorization;  // what the new request carries
    bool keeps_tokens;
  };
  // The second row differs from the first request only in letter case and in naming the default
  // port, so it still counts as the same peer. Another port on the same host does not.
  const Case cases[] = {
      {"https://keystone.example/other", "Bearer first", true},
      {"https://KEYSTONE.example:443/other", "Bearer first", true},
      {"https://keystone.example:8443/other", "", false},
      {"https://elsewhere.example/other", "", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    Request req = MakeRequest("GET", tc.url);
    // Two values that differ from the first request's, so the check can tell a replaced header
    // from one that was kept or added to.
    req.header.Add("Authorization", "a1");
    req.header.Add("Authorization", "a2");
    req.header.Set("X-Auth-Token", "t");
    req.header.Set("X-Subject-Token", "s");
    ASSERT_TRUE(checkRedirectFunc(&req, via).has_value());
    // An empty string in the table means that the header must be absent, not present with an empty
    // value.
    if (*tc.authorization == '\0') {
      EXPECT_FALSE(req.header.Has("Authorization"));
    } else {
      EXPECT_EQ(*req.header.Values("Authorization"), std::vector<std::string>{tc.authorization});
    }
    EXPECT_EQ(req.header.Has("X-Auth-Token"), tc.keeps_tokens);
    EXPECT_EQ(req.header.Has("X-Subject-Token"), tc.keeps_tokens);
  }

  // Without Authorization on the first request, none is sent on.
  Request plain_next = MakeRequest("GET", "https://keystone.example/x");
  // Same host and port, yet the value must go: it is on the hop but was not on the first request.
  plain_next.header.Set("Authorization", "carried");
  ASSERT_TRUE(checkRedirectFunc(&plain_next, {MakeRequest("GET", "https://keystone.example/")})
                  .has_value());
  EXPECT_FALSE(plain_next.header.Has("Authorization"));
}

TEST_F(SessionTest, RedirectsFollowTheSessionsRule) {
  const Session session = NewTestSession();
  // The three headers the redirect rule deals with; the map is copied into each call, so every
  // case starts from the same values.
  Header h;
  h.Set("Authorization", "Basic abc");
  h.Set("X-Auth-Token", "tok");
  h.Set("X-Subject-Token", "tok");

  Echo same;
  // The relative target resolves to server_ itself, so host and port match and the credentials
  // arrive.
  Reply r = session.RequestJSON("GET", Url("/redirect?to=/echo"), nullptr, h, nullptr, &same);
  ASSERT_FALSE(r.error.has_value()) << r.error->Text();
  EXPECT_EQ(same.headers["Authorization"], nlohmann::json({"Basic abc"}));
  EXPECT_EQ(same.headers["X-Auth-Token"], nlohmann::json({"tok"}));

  Echo moved;
  // The same localhost name and certificate on a different port, which alone makes it another
  // peer.
  const std::string other = other_port_.Url() + "/echo";
  r = session.RequestJSON("GET", Url("/redirect?to=" + other), nullptr, h, nullptr, &moved);
  ASSERT_FALSE(r.error.has_value()) << r.error->Text();
  EXPECT_FALSE(moved.headers.contains("Authorization"));
  EXPECT_FALSE(moved.headers.contains("X-Auth-Token"));
  EXPECT_FALSE(moved.headers.contains("X-Subject-Token"));
  // Only the credentials are dropped on the way to another peer; an ordinary header still arrives.
  EXPECT_EQ(moved.headers["Content-Type"], nlohmann::json({"application/json"}));

  Echo clear;
  // The client refuses this hop itself, so no response is left and the refusal comes back as a
  // transport failure with status 500.
  const std::string insecure = plain_.Url() + "/echo";
  r = session.RequestJSON("GET", Url("/redirect?to=" + insecure), nullptr, h, nullptr, &clear);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->StatusCode, 500);
  EXPECT_NE(r.error->Message.find("refused: only https is followed"), std::string::npos);

  Echo loop;
  // The chain never reaches an answer, so the client's limit of 10 redirects ends it, again as
  // status 500.
  r = session.RequestJSON("GET", Url("/loop/0"), nullptr, std::nullopt, nullptr, &loop);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->StatusCode, 500);
  EXPECT_NE(r.error->Message.find("stopped after 10 redirects"), std::string::npos);
}

}  // namespace
}  // namespace http
