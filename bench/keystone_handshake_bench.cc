// Where the network time of a credential-mode run goes, in process (libraries
// already loaded): NewOSDriver (the TLS probe), then one Validate on the new
// driver (a second connection and the request), against the Keystone fixture.
//
//   keystone_handshake_bench KEYSTONE_URL CA_FILE [ROUNDS]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "pkg/openstack/driver.h"
#include "platform/transport/transport.h"

namespace {

using Clock = std::chrono::steady_clock;

// Password sign-in as "demo", scoped to the project "demo", both in the domain "Default". The
// Keystone at `url` must know them, or main stops before measuring.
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

// The two parts of one run share a clock reading as their border, so their sum is the whole run
// with no gap.
struct RunTimes {
  double probe_ms;
  double validate_ms;
};

// One run: the probe, then a token check on a new connection.
RunTimes OneRun(const platform::nethttp::URL& endpoint, const std::string& token) {
  const auto start = Clock::now();
  // A new driver for every run, so each one pays for the probe again.
  auto driver = openstack::NewOSDriver(endpoint);
  if (!driver) {
    fmt::print(stderr, "NewOSDriver: {}\n", driver.error().Text());
    // A failure ends the program, so the medians never include a run that was cut short.
    std::exit(1);
  }
  const auto probed = Clock::now();
  auto checked = driver->Validate(token);
  if (!checked) {
    fmt::print(stderr, "Validate: {}\n", checked.error().Text());
    std::exit(1);
  }
  // The clock is read while the result is built, before `driver` is destroyed, so its teardown is
  // not counted.
  return {std::chrono::duration<double, std::milli>(probed - start).count(),
          std::chrono::duration<double, std::milli>(Clock::now() - probed).count()};
}

// Sorts its own copy, leaving the caller's order alone. An even count averages the middle two: 1,
// 2, 4, 9 gives 3, and the default 30 rounds average the 15th and 16th values.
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
  // Set before the first driver is made, so the CA file is in place for every connection; the 1
  // replaces an inherited value.
  setenv("SSL_CERT_FILE", argv[2], 1);
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 30;
  auto endpoint = platform::nethttp::ParseURL(url);
  if (!endpoint) {
    fmt::print(stderr, "{}\n", endpoint.error().Text());
    return 1;
  }
  // This driver only fetches the token. Signing in once, outside the loop, keeps the cost of the
  // password check out of the figures.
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

  std::vector<double> probe, validate, total;
  for (int i = 0; i < rounds; ++i) {
    const RunTimes t = OneRun(*endpoint, token->ID);
    probe.push_back(t.probe_ms);
    validate.push_back(t.validate_ms);
    // Summed per run, because the median of sums is not the sum of medians: probes 1, 2, 9 with
    // validations 9, 1, 2 have medians 2 and 2, but totals 10, 3, 11 have median 10.
    total.push_back(t.probe_ms + t.validate_ms);
  }
  fmt::print("runs:                                  {}\n", rounds);
  fmt::print("NewOSDriver (TLS probe):               median {:.2f} ms\n", Median(probe));
  fmt::print("Validate (new connection + request):   median {:.2f} ms\n", Median(validate));
  fmt::print("both:                                  median {:.2f} ms\n", Median(total));
  return 0;
}
