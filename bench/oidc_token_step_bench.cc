// What the "openstack" auth-provider adds to a request whose cached ID token
// is still valid: RoundTrip through its wrapper around a transport that sends
// nothing. Target: under 2 µs per request, on one thread and on average
// across 8 threads sharing one provider.

#include <benchmark/benchmark.h>

#include "pkg/openstack/kubectl_veltra_plugin.h"
#include "pkg/openstack/plugin_testing.h"

namespace {

using openstack::testing::NoopTransport;

std::shared_ptr<openstack::openstackAuthProvider> ValidProvider() {
  // A realistic token: a few hundred bytes of claims, good for an hour.
  const auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count() +
                   3600;
  const std::string claims =
      R"({"iss":"https://idp.example.test","sub":"7c1e2a40-5b9d-4e55-9f1a-3b2c8d7e6f10",)"
      R"("aud":"kubectl","exp":)" +
      std::to_string(exp) +
      R"(,"iat":1700000000,"auth_time":1700000000,"email":"alice@example.test",)"
      R"("email_verified":true,"groups":["developers","operators"],"name":"Alice"})";
  return std::make_shared<openstack::openstackAuthProvider>(
      nullptr, [] { return std::chrono::system_clock::now(); },
      openstack::ConfigMap{{"idp-issuer-url", "https://idp.example.test"},
                           {"client-id", "kubectl"},
                           {"id-token", openstack::testing::JWT(claims)},
                           {"refresh-token", "unused"}},
      nullptr);
}

platform::nethttp::Request TypicalRequest() {
  platform::nethttp::Request req;
  req.url = *platform::nethttp::ParseURL(
      "https://k8s.example.test:6443/api/v1/namespaces/default/pods?limit=500");
  req.header.Set("Accept", "application/json, */*");
  req.header.Set("User-Agent", "kubectl/v1.26.1 (linux/amd64) kubernetes/8f94681");
  return req;
}

// The wrapped no-op transport alone: the floor the provider's cost sits on.
void BM_NoopTransportOnly(benchmark::State& state) {
  NoopTransport noop;
  const auto req = TypicalRequest();
  for (auto _ : state) benchmark::DoNotOptimize(noop.RoundTrip(req));
}
BENCHMARK(BM_NoopTransportOnly);

std::shared_ptr<openstack::openstackAuthProvider> shared_provider;

void BM_RoundTripValidToken(benchmark::State& state) {
  if (state.thread_index() == 0) shared_provider = ValidProvider();
  // Wrappers are per transport; the provider is shared, as in a client.
  auto noop = std::make_shared<NoopTransport>();
  std::shared_ptr<platform::nethttp::RoundTripper> rt;
  const auto req = TypicalRequest();
  for (auto _ : state) {
    if (!rt) rt = shared_provider->WrapTransport(noop);
    auto response = rt->RoundTrip(req);
    if (!response) state.SkipWithError(response.error().Text().c_str());
    benchmark::DoNotOptimize(response);
  }
}
BENCHMARK(BM_RoundTripValidToken)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
