// What resuming the probe's TLS session saves per run: NewOSDriver (probe)
// followed by one Validate, as a credential-mode run does, against the Keystone
// fixture, with and without resumption.
//
//   keystone_handshake_bench KEYSTONE_URL CA_FILE [ROUNDS]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "pkg/openstack/driver.h"
#include "platform/net/tls.h"
#include "platform/net/transport.h"

namespace {

using Clock = std::chrono::steady_clock;

openstack::AuthOptions DemoSignIn(const std::string& url) {
  openstack::AuthOptions o;
  o.AuthURL = url;
  o.Identity = openstack::Identity{{"password"},
                                   openstack::Password{openstack::User{
                                       openstack::Domain{"", "Default"}, "", "demo", "secret", ""}},
                                   std::nullopt};
  o.Scope =
      openstack::Scope{openstack::Project{"", "", "demo", openstack::Domain{"", "Default"}, false}};
  return o;
}

// One run: the probe, then a token check on a new connection. Milliseconds.
double OneRun(const platform::net::URL& endpoint, const std::string& token, bool resume) {
  openstack::DriverOptions options;
  options.resume_tls_session = resume;
  const auto start = Clock::now();
  auto driver = openstack::NewOSDriver(endpoint, options);
  if (!driver) {
    fmt::print(stderr, "NewOSDriver: {}\n", driver.error().Text());
    std::exit(1);
  }
  auto checked = driver->Validate(token);
  if (!checked) {
    fmt::print(stderr, "Validate: {}\n", checked.error().Text());
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The same sequence through the platform API, to count resumed connections.
bool Resumed(const platform::net::URL& endpoint) {
  platform::net::DialOptions probe;
  probe.session_cache = std::make_shared<platform::net::TLSSessionCache>();
  auto chain = platform::net::DialTLS(endpoint.host, platform::net::TLSConfig{}, probe);
  if (!chain) return false;
  platform::net::TransportOptions options;
  options.tls.root_pems = *chain;
  options.session_cache = probe.session_cache;
  auto transport = platform::net::CurlTransport::New(std::move(options));
  auto response = (*transport)->RoundTrip({"GET", endpoint.String(), {}, {}});
  return response && response->tls_resumed;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fmt::print(stderr, "usage: {} KEYSTONE_URL CA_FILE [ROUNDS]\n", argv[0]);
    return 2;
  }
  const std::string url = argv[1];
  setenv("SSL_CERT_FILE", argv[2], 1);
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 30;
  auto endpoint = platform::net::ParseURL(url);
  if (!endpoint) {
    fmt::print(stderr, "{}\n", endpoint.error().Text());
    return 1;
  }
  auto driver = openstack::NewOSDriver(*endpoint);
  if (!driver) {
    fmt::print(stderr, "{}\n", driver.error().Text());
    return 1;
  }
  auto token = driver->Authenticate(DemoSignIn(url));
  if (!token) {
    fmt::print(stderr, "{}\n", token.error().Text());
    return 1;
  }

  std::vector<double> with, without;
  int resumed = 0;
  for (int i = 0; i < rounds; ++i) {  // interleaved, so drift hits both alike
    with.push_back(OneRun(*endpoint, token->ID, true));
    without.push_back(OneRun(*endpoint, token->ID, false));
    resumed += Resumed(*endpoint) ? 1 : 0;
  }
  const double a = Median(with);
  const double b = Median(without);
  fmt::print("runs per mode:                      {}\n", rounds);
  fmt::print("probe + Validate, full handshakes:  median {:.2f} ms\n", b);
  fmt::print("probe + Validate, session resumed:  median {:.2f} ms\n", a);
  fmt::print("saved per run:                      {:.2f} ms ({:.0f}%)\n", b - a,
             b > 0 ? 100 * (b - a) / b : 0.0);
  fmt::print("request connections resumed:        {} of {}\n", resumed, rounds);
  return 0;
}
