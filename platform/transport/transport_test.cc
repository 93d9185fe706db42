/*
 * Runs the HTTPS transport and the TLS probe against a real server on localhost and checks trust,
 * headers, decompression, limits, connection reuse, session resumption and proxying. Each fixture
 * test gets its own CA, certificate and server; the /echo handler notes what arrived in a shared
 * record, which the test reads under its mutex once the answer is back. Trust comes either from
 * certificates given in the options or from SSL_CERT_FILE and SSL_CERT_DIR, set for the process or
 * in a fake environment. The tests outside the fixture need no server: they check the probe's
 * address and what the HTTP/2 variables lead to.
 */
#include "platform/transport/transport.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <thread>
#include <utility>

#include "platform/env/testing/fake_env.h"
#include "platform/transport/probe.h"
#include "platform/transport/tls.h"
#include "tests/support/requests.h"
#include "tests/support/scoped_env.h"
#include "tests/support/servers.h"
#include "tests/support/temp_dir.h"

namespace platform::transport {
namespace {

using namespace std::chrono_literals;
using test_support::ConnectProxy;
using test_support::MakeRequest;
using test_support::RunningServer;
using test_support::ScopedEnv;
using test_support::SilentListener;
using test_support::TempDir;
using test_support::TestCA;
using test_support::TestCert;

// Window bits 15 + 16 make zlib write a gzip header and trailer instead of its own format. A
// single deflate call with Z_FINISH needs room for the whole result: the input's size plus 64
// bytes is ample for a run of one letter. total_out then cuts the buffer to the bytes written.
std::string Gzip(const std::string& text) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(text.size() + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// What the server saw of the last request.
struct Seen {
  std::mutex mu;
  std::string method, body;
  httplib::Headers headers;
  // The client's port: two requests with the same value came over the same connection.
  int remote_port = 0;
};

// One HTTPS server with a localhost certificate from a throwaway CA.
class TransportTest : public ::testing::Test {
 protected:
  // Routes are registered before Start, so no request can arrive ahead of its handler. The CA file
  // is written here but trusted only where a test names it in SSL_CERT_FILE.
  void SetUp() override {
    ca_.WritePem(ca_file());
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(seen_.mu);
      seen_.method = req.method;
      seen_.body = req.body;
      seen_.headers = req.headers;
      seen_.remote_port = req.remote_port;
      res.set_header("x-custom", "v");
      res.set_content("hello", "text/plain");
    };
    auto& s = server_.server();
    s.Get("/echo", record);
    s.Post("/echo", record);
    s.Put("/echo", record);
    // Compresses only for an Accept-Encoding of exactly "gzip"; otherwise the body repeats the
    // header's value, which shows the test what the transport asked for.
    s.Get("/gz", [](const httplib::Request& req, httplib::Response& res) {
      if (req.get_header_value("Accept-Encoding") == "gzip") {
        // Content codings are case-insensitive: ?upper names it as "GZIP".
        res.set_header("Content-Encoding", req.has_param("upper") ? "GZIP" : "gzip");
        // 3000 equal bytes shrink to a few, so a limit of 1000 lets the compressed body pass and
        // stops the decompressed one.
        res.set_content(Gzip(std::string(3000, 'z')), "application/octet-stream");
      } else {
        res.set_content("plain:" + req.get_header_value("Accept-Encoding"), "text/plain");
      }
    });
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(5000, 'b'), "application/octet-stream");
    });
    s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(2500ms);
      res.set_content("late", "text/plain");
    });
    server_.Start();
  }

  std::string ca_file() const { return dir_.path() + "/ca.pem"; }

  std::shared_ptr<nethttp::RoundTripper> NewTransport(TransportOptions options = {}) const {
    auto t = Transport::New(std::move(options));
    EXPECT_TRUE(t.has_value());
    return *t;
  }
  // Trusts the server's own certificate as the whole root set, so neither the CA nor the
  // environment plays a part.
  TransportOptions Pinned() const {
    TransportOptions o;
    o.tls.root_pems = std::vector<std::string>{cert_.cert_pem};
    return o;
  }
  nethttp::Request Get(const std::string& path) const {
    return MakeRequest("GET", server_.Url() + path);
  }

  TempDir dir_;
  // The order of these members matters: cert_ is issued by ca_, and server_ is built from cert_,
  // so each must be declared after the one it uses.
  TestCA ca_{"transport test CA"};
  TestCert cert_ = ca_.IssueLocalhost();
  RunningServer server_{cert_};
  Seen seen_;
};

// Requests go to the scheme's default port (http too); the probe adds one
// for https alone, so that an http:// endpoint without a port fails there.
TEST(ProbeAddressTest, AddsTheDefaultPortForHttpsAlone) {
  struct Case {
    const char* url;
    const char* probe;
    const char* request_port;
  };
  // The bare http address "keystone.example" is of the kind that DialTLS refuses for its missing
  // port. An IPv6 host keeps its brackets, or the port could not be told from the address.
  const Case cases[] = {
      {"https://keystone.example/v3", "keystone.example:443", "443"},
      {"HTTPS://keystone.example/v3", "keystone.example:443", "443"},
      {"https://keystone.example:5000/v3", "keystone.example:5000", "5000"},
      {"https://[::1]/v3", "[::1]:443", "443"},
      {"http://keystone.example/v3", "keystone.example", "80"},
      {"http://keystone.example:8080/v3", "keystone.example:8080", "8080"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    auto url = nethttp::ParseURL(tc.url);
    ASSERT_TRUE(url.has_value()) << url.error().Text();
    EXPECT_EQ(ProbeAddress(*url), tc.probe);
    // Port() is empty when the URL names none; the scheme's default then stands in, 80 for http
    // and 443 for https, in capitals too.
    EXPECT_EQ(url->Port().empty() ? std::string(nethttp::DefaultPort(url->scheme)) : url->Port(),
              tc.request_port);
  }
}

TEST_F(TransportTest, DialTLSReturnsThePresentedChainAndChecksIt) {
  const std::string port = std::to_string(server_.port());
  ScopedEnv file("SSL_CERT_FILE", ca_file().c_str());
  auto chain = DialTLS("localhost:" + port, trust::TLSConfig{});
  ASSERT_TRUE(chain.has_value()) << chain.error().Text();
  // Leaf first, then the intermediate, as the server sent them.
  ASSERT_EQ(chain->size(), 2u);
  EXPECT_EQ((*chain)[0], cert_.cert_pem);
  EXPECT_EQ((*chain)[1], ca_.intermediate_pem());

  // A name the certificate does not hold fails, and so does an unknown CA.
  // A lookup override stands in for the name; the name is still the one checked.
  DialOptions overridden;
  overridden.resolve = {"keystone.invalid:" + port + ":127.0.0.1"};
  auto other_name = DialTLS("keystone.invalid:" + port, trust::TLSConfig{}, overridden);
  ASSERT_FALSE(other_name.has_value());
  EXPECT_NE(other_name.error().Text().find("target host name 'keystone.invalid'"),
            std::string::npos)
      << other_name.error().Text();
  auto unknown = DialTLS("keystone.invalid:" + port, trust::TLSConfig{});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().Text().starts_with("dial tcp: lookup keystone.invalid: "))
      << unknown.error().Text();
  TestCA other("another CA");
  other.WritePem(dir_.path() + "/other.pem");
  ScopedEnv other_file("SSL_CERT_FILE", (dir_.path() + "/other.pem").c_str());
  // Every file of SSL_CERT_DIR is trusted, so the directory that holds the
  // test CA is no place to look for none: an empty one is.
  TempDir empty;
  ScopedEnv no_dir("SSL_CERT_DIR", empty.path().c_str());
  auto untrusted = DialTLS("localhost:" + port, trust::TLSConfig{});
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_NE(untrusted.error().Text().find("certificate"), std::string::npos)
      << untrusted.error().Text();

  auto no_port = DialTLS("localhost", trust::TLSConfig{});
  ASSERT_FALSE(no_port.has_value());
  EXPECT_EQ(no_port.error().Text(), "dial tcp: address localhost: missing port in address");
}

// Goes through the states of root_pems: a set that holds the certificate, one that holds another,
// an empty one, and no set at all. Only the last falls back on the system roots.
TEST_F(TransportTest, TrustsExactlyTheGivenCertificates) {
  auto ok = NewTransport(Pinned())->RoundTrip(Get("/echo"));
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(ok->status_code, 200);
  EXPECT_EQ(ok->body, "hello");

  // The system roots must not join a given set: with the test CA in
  // SSL_CERT_FILE, a set holding only an unrelated certificate still fails.
  ScopedEnv file("SSL_CERT_FILE", ca_file().c_str());
  TransportOptions unrelated;
  unrelated.tls.root_pems = std::vector<std::string>{TestCA("x").IssueLocalhost().cert_pem};
  EXPECT_FALSE(NewTransport(unrelated)->RoundTrip(Get("/echo")).has_value());

  // An empty vector is a set without members, not a missing set. Were it taken for one, the
  // request would succeed, because SSL_CERT_FILE names the right CA by now.
  TransportOptions none;
  none.tls.root_pems = std::vector<std::string>{};
  auto nothing = NewTransport(none)->RoundTrip(Get("/echo"));
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.error().Text(), "tls: no trusted certificates");

  // Without a set, the system roots (here: SSL_CERT_FILE) apply.
  EXPECT_TRUE(NewTransport()->RoundTrip(Get("/echo")).has_value());
}

// The system's roots are those that the transport's environment names, not
// the process's: a run's trust files are whatever its Env reads.
TEST_F(TransportTest, TakesTheSystemRootsFromItsOwnEnvironment) {
  // SSL_CERT_DIR points at an empty directory, so that SSL_CERT_FILE alone decides.
  TempDir empty;
  env::testing::FakeEnv with_ca;
  with_ca.Set("SSL_CERT_FILE", ca_file());
  with_ca.Set("SSL_CERT_DIR", empty.path());
  TransportOptions trusting;
  // The options hold a plain pointer, so the fake environment has to outlive the transport.
  trusting.env = &with_ca;
  // This test has not yet named its CA in the process environment, so the trust has to come from
  // with_ca.
  auto ok = NewTransport(trusting)->RoundTrip(Get("/echo"));
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();

  // The process names the test CA; the transport's own environment names
  // none of its files.
  ScopedEnv file("SSL_CERT_FILE", ca_file().c_str());
  env::testing::FakeEnv without_ca;
  without_ca.Set("SSL_CERT_FILE", "");
  without_ca.Set("SSL_CERT_DIR", empty.path());
  TransportOptions distrusting;
  distrusting.env = &without_ca;
  auto refused = NewTransport(distrusting)->RoundTrip(Get("/echo"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Text().find("certificate"), std::string::npos)
      << refused.error().Text();
}

TEST_F(TransportTest, SendsOnlyTheRequestsHeadersAndBody) {
  auto transport = NewTransport(Pinned());
  struct Case {
    const char* name;
    nethttp::Request request;
    const char* content_length;  // nullptr: no such header
    const char* body;
  };
  nethttp::Request with_headers = MakeRequest("GET", server_.Url() + "/echo");
  with_headers.header.Add("x-multi", "a");
  with_headers.header.Add("X-Multi", "b");
  // The JSON text {"a":1} is 7 bytes long. An empty POST still states its length as 0, while a GET
  // has no Content-Length at all. The headers case must stay last, because the check after the
  // loop reads its record.
  const Case cases[] = {
      {"get", Get("/echo"), nullptr, ""},
      {"post body", MakeRequest("POST", server_.Url() + "/echo", "{\"a\":1}"), "7", "{\"a\":1}"},
      {"post empty", MakeRequest("POST", server_.Url() + "/echo"), "0", ""},
      {"put body", MakeRequest("PUT", server_.Url() + "/echo", "x"), "1", "x"},
      {"headers", with_headers, nullptr, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = transport->RoundTrip(tc.request);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    // Taken after RoundTrip: the handler needs the same mutex, and holding it during the request
    // would block both sides.
    std::lock_guard lock(seen_.mu);
    EXPECT_EQ(seen_.method, tc.request.method);
    EXPECT_EQ(seen_.body, tc.body);
    EXPECT_EQ(seen_.headers.count("Accept"), 0u);
    EXPECT_EQ(seen_.headers.count("Content-Type"), 0u);
    EXPECT_EQ(seen_.headers.count("Expect"), 0u);
    if (tc.content_length == nullptr) {
      EXPECT_EQ(seen_.headers.count("Content-Length"), 0u);
    } else {
      EXPECT_EQ(httplib::detail::get_header_value(seen_.headers, "Content-Length", 0, ""),
                std::string(tc.content_length));
    }
  }
  // The loop's own lock ended with its last pass. seen_ still holds the last case's request, and
  // the header map ignores case, so the range covers x-multi and X-Multi.
  std::lock_guard lock(seen_.mu);
  auto range = seen_.headers.equal_range("X-Multi");
  std::vector<std::string> multi;
  for (auto it = range.first; it != range.second; ++it) multi.push_back(it->second);
  EXPECT_EQ(multi, (std::vector<std::string>{"a", "b"}));
}

TEST_F(TransportTest, ResponseCarriesStatusProtoAndCanonicalHeaders) {
  auto r = NewTransport(Pinned())->RoundTrip(Get("/echo"));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->status, "200 OK");
  EXPECT_EQ(r->proto, "HTTP/1.1");
  EXPECT_EQ(r->header.Get("X-Custom"), "v");
  ASSERT_NE(r->header.Values("x-custom"), nullptr);
  EXPECT_EQ(r->header.Values("x-custom")->size(), 1u);
}

TEST_F(TransportTest, AsksForGzipAndDecompresses) {
  auto transport = NewTransport(Pinned());
  auto r = transport->RoundTrip(Get("/gz"));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->body, std::string(3000, 'z'));
  // Both headers describe the compressed bytes, so they would be wrong for the body that the
  // caller gets.
  EXPECT_FALSE(r->header.Has("Content-Encoding"));
  EXPECT_FALSE(r->header.Has("Content-Length"));
  auto upper = transport->RoundTrip(Get("/gz?upper=1"));
  ASSERT_TRUE(upper.has_value()) << upper.error().Text();
  EXPECT_EQ(upper->body, std::string(3000, 'z'));
  EXPECT_FALSE(upper->header.Has("Content-Encoding"));

  // A caller that names its own encodings gets the body as sent.
  nethttp::Request own = Get("/gz");
  own.header.Set("Accept-Encoding", "identity");
  auto raw = transport->RoundTrip(own);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->body, "plain:identity");

  // A gzip answer without a body (HEAD) has nothing to decompress.
  nethttp::Request head = Get("/gz");
  // httplib answers HEAD through the GET handler, so the reply names gzip but carries no bytes;
  // the empty body has to pass as it is.
  head.method = "HEAD";
  auto empty = transport->RoundTrip(head);
  ASSERT_TRUE(empty.has_value()) << empty.error().Text();
  EXPECT_EQ(empty->status_code, 200);
  EXPECT_EQ(empty->body, "");
}

TEST_F(TransportTest, CapsTheBufferedBody) {
  TransportOptions o = Pinned();
  o.max_body_bytes = 1000;
  auto r = NewTransport(o)->RoundTrip(Get("/big"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "http: response body larger than 1000 bytes");
  // A body of exactly the limit passes: 5000 bytes against a cap of 5000.
  o.max_body_bytes = 5000;
  EXPECT_TRUE(NewTransport(o)->RoundTrip(Get("/big")).has_value());
  // The cap holds for the decompressed body too: 3000 bytes from a small gzip.
  o.max_body_bytes = 1000;
  auto inflated = NewTransport(o)->RoundTrip(Get("/gz"));
  ASSERT_FALSE(inflated.has_value());
  EXPECT_EQ(inflated.error().Text(), "http: response body larger than 1000 bytes");
}

TEST_F(TransportTest, TimeLimitsEndSilentPeers) {
  TransportOptions o = Pinned();
  o.response_timeout = 500ms;
  auto slow = NewTransport(o)->RoundTrip(Get("/slow"));
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().Text(), "net/http: timeout awaiting response headers");
  EXPECT_TRUE(slow.error().Is(ErrorKind::kTimeout));

  // A bound on the request as a whole cuts the answer's own limit short.
  TransportOptions bounded = Pinned();
  // Only the overall limit is set here. It ends in the same error as the wait for the headers,
  // since it runs out during that wait.
  bounded.request_timeout = 500ms;
  auto whole = NewTransport(bounded)->RoundTrip(Get("/slow"));
  ASSERT_FALSE(whole.has_value());
  EXPECT_EQ(whole.error().Text(), "net/http: timeout awaiting response headers");
  EXPECT_TRUE(whole.error().Is(ErrorKind::kTimeout));

  // The listener lets a client connect but does not answer it, so the TLS handshake stalls until
  // the limit of 300 ms.
  SilentListener silent;
  const std::string silent_url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/";
  o.tls_handshake_timeout = 300ms;
  auto hung = NewTransport(o)->RoundTrip(MakeRequest("GET", silent_url));
  ASSERT_FALSE(hung.has_value());
  EXPECT_EQ(hung.error().Text(), "net/http: TLS handshake timeout");
  EXPECT_TRUE(hung.error().Is(ErrorKind::kTimeout));
  DialOptions quick;
  quick.handshake_timeout = 300ms;
  auto hung_probe =
      DialTLS("127.0.0.1:" + std::to_string(silent.port()), trust::TLSConfig{}, quick);
  ASSERT_FALSE(hung_probe.has_value());
  EXPECT_EQ(hung_probe.error().Text(), "tls: handshake timeout");
}

TEST_F(TransportTest, ConnectFailureNamesTheAddress) {
  int port = 0;
  {
    // The listener supplies a port and goes away with the block, so that nothing listens there
    // when the request is made.
    SilentListener gone;
    port = gone.port();
  }
  auto r = NewTransport(Pinned())->RoundTrip(
      MakeRequest("GET", "https://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "dial tcp 127.0.0.1:" + std::to_string(port) + ": Connection refused");
  EXPECT_TRUE(r.error().Is(ErrorKind::kNetwork));
}

TEST_F(TransportTest, ReusesItsConnection) {
  auto transport = NewTransport(Pinned());
  ASSERT_TRUE(transport->RoundTrip(Get("/echo")).has_value());
  int first = 0;
  {
    // The block releases the mutex before the second request, whose handler needs it.
    std::lock_guard lock(seen_.mu);
    first = seen_.remote_port;
  }
  ASSERT_TRUE(transport->RoundTrip(Get("/echo")).has_value());
  std::lock_guard lock(seen_.mu);
  EXPECT_EQ(seen_.remote_port, first);
}

// Transports that share a session cache resume each other's TLS sessions;
// one without it makes a full handshake.
TEST_F(TransportTest, SharedSessionCacheResumesSessions) {
  // The two transports below get copies of these options but point to the same cache. Being
  // separate transports, they share no connection, so the second has to shake hands and can show a
  // resumed session.
  TransportOptions shared = Pinned();
  shared.session_cache = std::make_shared<TLSSessionCache>();
  auto first = NewTransport(shared)->RoundTrip(Get("/echo"));
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_FALSE(first->tls_resumed);
  auto resumed = NewTransport(shared)->RoundTrip(Get("/echo"));
  ASSERT_TRUE(resumed.has_value()) << resumed.error().Text();
  EXPECT_TRUE(resumed->tls_resumed);

  auto full = NewTransport(Pinned())->RoundTrip(Get("/echo"));
  ASSERT_TRUE(full.has_value()) << full.error().Text();
  EXPECT_FALSE(full->tls_resumed);
}

TEST_F(TransportTest, TunnelsThroughTheChosenProxy) {
  ConnectProxy proxy;
  TransportOptions o = Pinned();
  // Gives the same proxy for every URL. The return type is spelled out because the plain string
  // has to convert to a Result around an optional; proxy is held by reference and must outlive the
  // transport.
  o.proxy = [&](const nethttp::URL&) -> Result<std::optional<std::string>> { return proxy.Url(); };
  auto r = NewTransport(o)->RoundTrip(Get("/echo"));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->body, "hello");
  // The proxy is asked for just host and port. The TLS session runs through the tunnel to the
  // server, whose pinned certificate is still the one checked.
  EXPECT_EQ(proxy.targets(),
            (std::vector<std::string>{"localhost:" + std::to_string(server_.port())}));
}

// The transport's options from an environment that has only the HTTP/2
// variables given (nullptr: unset).
TransportOptions HTTP2Options(const char* disable, const char* read_idle, const char* ping) {
  env::testing::FakeEnv env;
  const std::pair<const char*, const char*> variables[] = {
      {"DISABLE_HTTP2", disable},
      {"HTTP2_READ_IDLE_TIMEOUT_SECONDS", read_idle},
      {"HTTP2_PING_TIMEOUT_SECONDS", ping}};
  for (const auto& [name, value] : variables) {
    if (value != nullptr) env.Set(name, value);
  }
  TransportOptions options = TransportOptionsFromEnvironment(env);
  options.env = &env::Env::Default();  // `env` ends here
  return options;
}

TEST(TransportOptionsTest, ReadsHTTP2SettingsFromTheEnvironment) {
  struct Case {
    const char* disable;
    const char* read_idle;
    const char* ping;
    bool want_disabled;
    int want_read_idle;
    int want_ping;
  };
  // Disabling HTTP/2 leaves the health settings at 30 and 15, even with valid values given ("5",
  // "5"). Otherwise each variable is judged alone: "12" is taken while "-3" beside it falls back
  // to 15. Zero is accepted and stays 0.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, false, 30, 15},
      {"1", "5", "5", true, 30, 15},
      {nullptr, "0", "7", false, 0, 7},
      {nullptr, "abc", "1.5", false, 30, 15},
      {nullptr, "12", "-3", false, 12, 15},
      // 2^64 + 1 is out of range, not 1.
      {nullptr, "18446744073709551617", "18446744073709551617", false, 30, 15},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.read_idle ? tc.read_idle : "-") + "/" + (tc.ping ? tc.ping : "-"));
    const TransportOptions o = HTTP2Options(tc.disable, tc.read_idle, tc.ping);
    EXPECT_EQ(o.disable_http2, tc.want_disabled);
    EXPECT_EQ(o.http2_health.read_idle.count(), tc.want_read_idle);
    EXPECT_EQ(o.http2_health.ping_timeout.count(), tc.want_ping);
  }
}

TEST(TransportOptionsTest, LogsTheHTTP2Notices) {
  struct Case {
    const char* disable;
    const char* read_idle;
    const char* ping;
    std::vector<std::string> want;  // fragments, in order
  };
  // A lone letter, then the rest from the bracket on, skips whatever the logger writes between
  // them. Two bad variables give two notices, the read-idle one first; the last case is valid and
  // logs nothing.
  const Case cases[] = {
      {"yes", "bad", nullptr, {"I", "] HTTP2 has been explicitly disabled\n"}},
      {nullptr,
       "x1",
       "99999999999999999999",
       {"W",
        "] Illegal HTTP2_READ_IDLE_TIMEOUT_SECONDS(\"x1\"): strconv.Atoi: parsing \"x1\": "
        "invalid syntax. Default value 30 is used\n",
        "W",
        "] Illegal HTTP2_PING_TIMEOUT_SECONDS(\"99999999999999999999\"): strconv.Atoi: "
        "parsing \"99999999999999999999\": value out of range. Default value 15 is used\n"}},
      {nullptr,
       "18446744073709551617",
       nullptr,
       {"W",
        "] Illegal HTTP2_READ_IDLE_TIMEOUT_SECONDS(\"18446744073709551617\"): strconv.Atoi: "
        "parsing \"18446744073709551617\": value out of range. Default value 30 is used\n"}},
      {nullptr, "4", "2", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.read_idle);
    ::testing::internal::CaptureStderr();
    (void)HTTP2Options(tc.disable, tc.read_idle, tc.ping);
    const std::string log = ::testing::internal::GetCapturedStderr();
    std::size_t at = 0;
    for (const auto& fragment : tc.want) {
      // Searching from the last hit makes the order count. The position stays at the start of that
      // hit, so a fragment must not occur inside the one before it, or it would match there.
      at = log.find(fragment, at);
      ASSERT_NE(at, std::string::npos) << "missing " << fragment << " in " << log;
    }
    // The loop checks nothing when no fragment is wanted, so silence needs its own test.
    if (tc.want.empty()) {
      EXPECT_EQ(log, "");
    }
  }
}

}  // namespace
}  // namespace platform::transport
