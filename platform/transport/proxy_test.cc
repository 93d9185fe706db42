#include "platform/transport/proxy.h"

#include <gtest/gtest.h>

#include "platform/env/testing/fake_env.h"

namespace platform::transport {
namespace {

std::string ProxyText(const ProxyConfig& config, const char* url) {
  auto chosen = config.ProxyFor(*nethttp::ParseURL(url));
  if (!chosen) return "error: " + chosen.error().Text();
  return chosen->value_or("direct");
}

TEST(ProxyConfigTest, ChoosesBySchemeAndExemptions) {
  ProxyConfig c;
  c.https_proxy = "http://sproxy:3128";
  c.http_proxy = "proxy:8080";
  c.no_proxy =
      " .svc.local, exact.example ,*.wild.example, 10.1.0.0/16, 2001:db8::/32, "
      "192.0.2.7, ported.example:8443, [2001:db9::1]:443";
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"https://keystone.example/v3", "http://sproxy:3128"},
      {"http://keystone.example/v3", "http://proxy:8080"},
      {"https://localhost:5000/", "direct"},
      {"https://127.0.0.9/", "direct"},
      {"https://[::1]:5000/", "direct"},
      {"https://a.svc.local/", "direct"},
      {"https://svc.local/", "http://sproxy:3128"},  // a leading dot: subdomains only
      {"https://exact.example/", "direct"},
      {"https://sub.exact.example/", "direct"},
      {"https://notexact.example/", "http://sproxy:3128"},
      {"https://a.wild.example/", "direct"},
      {"https://10.1.200.3/", "direct"},
      {"https://10.2.0.1/", "http://sproxy:3128"},
      {"https://[2001:db8::5]/", "direct"},
      {"https://[2001:db9::5]/", "http://sproxy:3128"},
      {"https://192.0.2.7:9000/", "direct"},
      {"https://ported.example:8443/", "direct"},
      {"https://ported.example/", "http://sproxy:3128"},
      {"https://[2001:db9::1]/", "direct"},
      {"https://[2001:db9::1]:444/", "http://sproxy:3128"},
      {"ftp://keystone.example/", "direct"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    EXPECT_EQ(ProxyText(c, tc.url), tc.want);
  }
  c.no_proxy = "*";
  EXPECT_EQ(ProxyText(c, "https://keystone.example/"), "direct");
}

TEST(ProxyConfigTest, ReadsUpperCaseFirstAndIgnoresHttpProxyUnderCGI) {
  env::testing::FakeEnv env;
  env.Set("HTTPS_PROXY", "http://upper:1");
  env.Set("https_proxy", "http://lower:2");
  env.Set("HTTP_PROXY", "");
  env.Set("http_proxy", "http://lower-http:3");
  env.Set("NO_PROXY", "");
  env.Set("no_proxy", "10.0.0.0/8");
  ProxyConfig config = ProxyConfig::FromEnvironment(env);
  EXPECT_EQ(config.https_proxy, "http://upper:1");
  EXPECT_EQ(config.http_proxy, "http://lower-http:3");
  EXPECT_EQ(config.no_proxy, "10.0.0.0/8");
  EXPECT_EQ(ProxyText(config, "https://10.3.4.5/"), "direct");
  EXPECT_EQ(ProxyText(config, "http://keystone.example/"), "http://lower-http:3");

  env.Set("REQUEST_METHOD", "GET");
  EXPECT_EQ(ProxyText(ProxyConfig::FromEnvironment(env), "http://keystone.example/"), "direct");
}

}  // namespace
}  // namespace platform::transport
