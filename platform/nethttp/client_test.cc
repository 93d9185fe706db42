#include "platform/nethttp/client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "platform/transport/transport.h"
#include "tests/support/requests.h"
#include "tests/support/servers.h"

namespace platform::nethttp {
namespace {

using test_support::MakeRequest;
using test_support::RunningServer;

struct Hop {
  std::string method, path, body, authorization, content_type, referer;
};

// A plain HTTP server whose /redirect/<code>?to=<location> answers with that
// redirect, and whose /final records every request it gets.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      hops_.push_back({req.method, req.path, req.body, req.get_header_value("Authorization"),
                       req.get_header_value("Content-Type"), req.get_header_value("Referer")});
      res.set_content("final", "text/plain");
    };
    auto redirect = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        hops_.push_back({req.method, req.path, req.body, req.get_header_value("Authorization"),
                         req.get_header_value("Content-Type"), req.get_header_value("Referer")});
      }
      res.status = std::stoi(req.matches[1]);
      if (req.has_param("to")) res.set_header("Location", req.get_param_value("to"));
    };
    auto& s = server_.server();
    for (const char* p : {"/final", "/final2"}) {
      s.Get(p, record);
      s.Post(p, record);
      s.Put(p, record);
      s.Options(p, record);
    }
    s.Get(R"(/redirect/(\d+))", redirect);
    s.Post(R"(/redirect/(\d+))", redirect);
    s.Put(R"(/redirect/(\d+))", redirect);
    s.Get(R"(/loop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/loop/" + std::to_string(std::stoi(req.matches[1]) + 1));
    });
    server_.Start();
  }

  Client NewClient() { return Client(*transport::Transport::New({})); }
  std::string Url(const std::string& path, const std::string& host = "localhost") const {
    return server_.Url(host) + path;
  }
  std::vector<Hop> hops() {
    std::lock_guard lock(mu_);
    return hops_;
  }

  RunningServer server_;
  std::mutex mu_;
  std::vector<Hop> hops_;  // Guarded by mu_.
};

TEST_F(ClientTest, FollowsRedirectsWithTheUsualMethodRules) {
  struct Case {
    int code;
    const char* method;
    const char* want_method;
    bool keeps_body;
  };
  const Case cases[] = {
      {301, "POST", "GET", false}, {302, "POST", "GET", false}, {303, "PUT", "GET", false},
      {302, "GET", "GET", false},  {307, "POST", "POST", true}, {308, "PUT", "PUT", true},
  };
  Client client = NewClient();
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.code) + " " + tc.method);
    hops_.clear();
    Request req =
        MakeRequest(tc.method, Url("/redirect/" + std::to_string(tc.code) + "?to=/final"));
    if (std::string(tc.method) != "GET") req.body = "payload";
    req.header.Set("Content-Type", "application/json");
    auto r = client.Do(req);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->body, "final");
    const auto seen = hops();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].method, tc.want_method);
    EXPECT_EQ(seen[1].body, tc.keeps_body ? "payload" : "");
    EXPECT_EQ(seen[1].content_type, "application/json");  // the first request's headers
    EXPECT_EQ(seen[1].referer, req.url.String());
  }
}

TEST_F(ClientTest, CallsTheRuleWithTheChainAndStopsWhenItRefuses) {
  Client client = NewClient();
  std::vector<std::vector<std::string>> chains;
  client.check_redirect = [&](Request* next, const std::vector<Request>& via) -> Status {
    std::vector<std::string> urls;
    for (const auto& r : via) urls.push_back(r.url.String());
    urls.push_back(next->url.String());
    chains.push_back(urls);
    if (next->url.path == "/final2") return Fail(ErrorKind::kNetwork, "no final2");
    next->header.Set("Authorization", "set by rule");
    return {};
  };
  const std::string first = Url("/redirect/302?to=/redirect/307%3Fto%3D/final");
  auto r = client.Do(MakeRequest("GET", first));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_EQ(chains.size(), 2u);
  EXPECT_EQ(chains[1],
            (std::vector<std::string>{first, Url("/redirect/307?to=/final"), Url("/final")}));
  EXPECT_EQ(hops().back().authorization, "set by rule");

  auto refused = client.Do(MakeRequest("GET", Url("/redirect/302?to=/final2")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "Get \"" + Url("/final2") + "\": no final2");
}

TEST_F(ClientTest, DropsCredentialsOnTheWayToAnotherDomain) {
  Client client = NewClient();
  Request req = MakeRequest("GET", Url("/redirect/302?to=" + Url("/final", "127.0.0.1")));
  req.header.Set("Authorization", "Basic x");
  ASSERT_TRUE(client.Do(req).has_value());
  EXPECT_EQ(hops().back().authorization, "");

  Request same_domain = MakeRequest("GET", Url("/redirect/302?to=/final"));
  same_domain.header = req.header;
  ASSERT_TRUE(client.Do(same_domain).has_value());
  EXPECT_EQ(hops().back().authorization, "Basic x");
}

TEST_F(ClientTest, StopsAfterTenRedirects) {
  Client client = NewClient();
  // /loop/0 -> ... -> /loop/10 is ten hops; the eleventh is refused.
  client.check_redirect = [](Request* next, const std::vector<Request>&) -> Status {
    if (next->url.path == "/loop/10") next->url.path = "/final";
    return {};
  };
  auto ten = client.Do(MakeRequest("GET", Url("/loop/0")));
  ASSERT_TRUE(ten.has_value()) << ten.error().Text();
  EXPECT_EQ(ten->body, "final");

  client.check_redirect = nullptr;
  auto eleven = client.Do(MakeRequest("GET", Url("/loop/0")));
  ASSERT_FALSE(eleven.has_value());
  EXPECT_EQ(eleven.error().Text(), "Get \"" + Url("/loop/11") + "\": stopped after 10 redirects");
}

// An https request is never followed to anything but https, whatever rule
// the client has; plain http goes where it is sent.
TEST_F(ClientTest, NeverFollowsHttpsToAnythingElse) {
  const test_support::TestCA ca("client test CA");
  RunningServer secure(ca.IssueLocalhost());
  const auto redirect = [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    res.set_header("Location", req.get_param_value("to"));
  };
  secure.server().Get(R"(/redirect/(\d+))", redirect);
  secure.server().Post(R"(/redirect/(\d+))", redirect);
  secure.server().Get("/final", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secure final", "text/plain");
  });
  secure.server().set_logger([](const httplib::Request& req, const httplib::Response& res) {
    std::cerr << "SECURE " << res.status << " " << req.method << " " << req.target << "\n";
    for (const auto& [k, v] : req.headers) std::cerr << "  " << k << ": " << v << "\n";
  });
  secure.Start();
  transport::TransportOptions options;
  options.tls.root_pems = std::vector<std::string>{ca.pem()};
  Client client(*transport::Transport::New(options));
  client.check_redirect = [](Request*, const std::vector<Request>&) -> Status { return {}; };
  const auto escaped = [](const std::string& url) {
    std::string out;
    for (const char c : url) {
      out += std::isalnum(static_cast<unsigned char>(c)) ? std::string(1, c)
                                                         : fmt::format("%{:02X}", c);
    }
    return out;
  };
  const std::string clear_final = Url("/final");
  struct Case {
    const char* name;
    const char* method;
    std::string url;
    const char* body;  // of the answer at the end; nullptr: refused
  };
  const Case cases[] = {
      {"https to http with 307", "POST", secure.Url() + "/redirect/307?to=" + clear_final, nullptr},
      {"https to http with 301", "GET", secure.Url() + "/redirect/301?to=" + clear_final, nullptr},
      {"http to https to http", "GET",
       Url("/redirect/302?to=" + escaped(secure.Url() + "/redirect/302?to=" + clear_final)),
       nullptr},
      {"https to https", "GET", secure.Url() + "/redirect/302?to=" + secure.Url() + "/final",
       "secure final"},
      {"http to https", "GET", Url("/redirect/302?to=" + secure.Url() + "/final"), "secure final"},
      {"http to http", "GET", Url("/redirect/302?to=/final"), "final"},
  };
  const auto finals = [this] {
    const auto all = hops();
    return std::count_if(all.begin(), all.end(), [](const Hop& h) { return h.path == "/final"; });
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto finals_before = finals();
    const bool post = tc.method == std::string("POST");
    auto r = client.Do(
        MakeRequest(tc.method, tc.url, post ? std::optional<std::string>("secret") : std::nullopt));
    if (tc.body != nullptr) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(r->body, tc.body);
      continue;
    }
    ASSERT_FALSE(r.has_value()) << "followed to " << r->status_code << " " << r->body;
    EXPECT_EQ(r.error().Text(),
              fmt::format(R"({} "{}": redirect to "{}" refused: only https is followed)",
                          post ? "Post" : "Get", clear_final, clear_final));
    EXPECT_TRUE(r.error().Is(ErrorKind::kProtocol));
    EXPECT_EQ(finals(), finals_before) << "the request went on in clear";
  }
}

TEST_F(ClientTest, ARedirectWithoutLocationIsTheAnswer) {
  auto r = NewClient().Do(MakeRequest("GET", Url("/redirect/302")));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status_code, 302);
  auto multiple = NewClient().Do(MakeRequest("GET", Url("/redirect/300?to=/final")));
  ASSERT_TRUE(multiple.has_value());
  EXPECT_EQ(multiple->status_code, 300);
}

// Fails every request, so that what is seen is the client's own message.
class Unreachable : public RoundTripper {
 public:
  Result<Response> RoundTrip(const Request&) override {
    return Fail(ErrorKind::kNetwork, "unreachable");
  }
};

// A failed request is named as its maker wrote it, as long as that text is
// still the URL it carries; one whose URL was changed since is named by the
// URL it was sent to.
TEST(ClientMessageTest, NamesTheURLAsWrittenOnlyWhileItIsTheOneSent) {
  Client client(std::make_shared<Unreachable>());
  Request req = MakeRequest("GET", "HTTPS://Keystone.test/v3");
  auto written = client.Do(req);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().Text(), R"(Get "HTTPS://Keystone.test/v3": unreachable)");
  EXPECT_TRUE(written.error().Is(ErrorKind::kNetwork));

  req.url = *ParseURL("https://other.test/v3");
  auto changed = client.Do(req);
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().Text(), R"(Get "https://other.test/v3": unreachable)");
}

}  // namespace
}  // namespace platform::nethttp
