/*
 * Checks which CA bundles NewTransport accepts and what the resulting transport then trusts. The
 * first test sends real requests to a local TLS server, giving each bundle both inline and as a
 * file; the second covers input that fails before a transport exists.
 */
#include "platform/auth/transport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/support/requests.h"
#include "tests/support/servers.h"
#include "tests/support/temp_dir.h"

namespace platform::auth {
namespace {

using test_support::MakeRequest;
using test_support::RunningServer;
using test_support::TempDir;
using test_support::TestCA;

// A PEM block whose content is not a certificate.
constexpr const char* kBadBlock =
    "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";

// A CA bundle, given inline or as a file, trusts every certificate in it that
// parses, wherever a block that does not parse stands.
TEST(NewTransportTest, TrustsEveryCertificateOfABundleThatParses) {
  // The server's certificate is issued by `ca`; `other` is a valid CA that did not sign it, so
  // trusting `other` alone must fail the handshake.
  const TestCA ca("bundle CA");
  const TestCA other("unrelated CA");
  RunningServer server(ca.IssueLocalhost());
  server.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  server.Start();
  struct Case {
    const char* name;
    std::string bundle;
    bool trusted;
  };
  const Case cases[] = {
      {"the right CA after a bad block", other.pem() + kBadBlock + ca.pem(), true},
      {"the right CA before a bad block", ca.pem() + kBadBlock + other.pem(), true},
      {"text around the blocks", "a note\n" + ca.pem() + "another note\n", true},
      {"only an unrelated CA that parses", kBadBlock + other.pem(), false},
  };
  TempDir dir;
  const std::string file = dir.path() + "/ca.pem";
  for (const auto& tc : cases) {
    // The temporary stream closes at the end of this statement, so the bundle is on disk before
    // NewTransport reads it. Truncating removes the previous case's content.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << tc.bundle;
    for (const bool inline_data : {true, false}) {
      SCOPED_TRACE(std::string(tc.name) + (inline_data ? ", inline" : ", in a file"));
      // Only one of the two fields is set per round, since non-empty ca_data would keep the file
      // from being read.
      TransportConfig config;
      (inline_data ? config.ca_data : config.ca_file) = inline_data ? tc.bundle : file;
      auto transport = NewTransport(config);
      // This holds for the unrelated CA too: one certificate that parses is enough to build a
      // transport, and the mismatch shows only in the request.
      ASSERT_TRUE(transport.has_value()) << transport.error().Text();
      auto r = (*transport)->RoundTrip(MakeRequest("GET", server.Url() + "/"));
      EXPECT_EQ(r.has_value(), tc.trusted) << (r ? "" : r.error().Text());
      // EXPECT_EQ does not end the test, so `!r` is checked again before the error is read.
      if (!tc.trusted && !r) {
        EXPECT_TRUE(r.error().Is(ErrorKind::kTLS)) << r.error().Text();
      }
    }
  }
}

TEST(NewTransportTest, FailsOnlyWhenNoCertificateParses) {
  // The bad blocks have both markers but fail to parse; the last text has no marker at all. Either
  // way the list of certificates ends up empty.
  const std::string cases[] = {kBadBlock, std::string(kBadBlock) + kBadBlock, "no PEM at all"};
  for (const auto& bundle : cases) {
    SCOPED_TRACE(bundle);
    TransportConfig config;
    config.ca_data = bundle;
    auto transport = NewTransport(config);
    ASSERT_FALSE(transport.has_value());
    EXPECT_EQ(transport.error().Text(),
              "unable to load root certificates: no PEM certificate found");
    EXPECT_TRUE(transport.error().Is(ErrorKind::kInvalidInput));
  }
  TransportConfig missing;
  // An unreadable file is reported before any search for certificates, hence the different text.
  missing.ca_file = "/nonexistent/ca.pem";
  auto unread = NewTransport(missing);
  ASSERT_FALSE(unread.has_value());
  EXPECT_EQ(unread.error().Text(), "open /nonexistent/ca.pem: cannot read the file");
}

}  // namespace
}  // namespace platform::auth
