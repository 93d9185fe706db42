#pragma once

// Shared pieces of the tests that refresh through an in-test issuer.

#include <mutex>
#include <vector>

#include "pkg/openstack/kubectl_veltra_plugin.h"
#include "platform/auth/transport.h"

namespace openstack::testing {

inline constexpr std::int64_t kNow = 1'700'000'000;

// A clock stopped half a second into kNow, so that whole-second rounding of
// the current time would show.
inline Clock StoppedClock() {
  return [] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)) +
           std::chrono::milliseconds(500);
  };
}

// Keeps every map it is asked to save; fails each save while `fail` is set.
class RecordingPersister : public platform::auth::AuthProviderConfigPersister {
 public:
  platform::Status Persist(const ConfigMap& config) override {
    std::lock_guard lock(mu_);
    saved_.push_back(config);
    if (fail) return platform::Fail(platform::ErrorKind::kIO, "disk full");
    return {};
  }
  std::vector<ConfigMap> Saved() {
    std::lock_guard lock(mu_);
    return saved_;
  }
  bool fail = false;

 private:
  std::mutex mu_;
  std::vector<ConfigMap> saved_;  // Guarded by mu_.
};

// Keeps every request it is handed and answers 200.
class RecordingTransport : public platform::nethttp::RoundTripper {
 public:
  platform::Result<platform::nethttp::Response> RoundTrip(
      const platform::nethttp::Request& req) override {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    platform::nethttp::Response response;
    response.status_code = 200;
    response.status = "200 OK";
    return response;
  }
  std::vector<platform::nethttp::Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  std::vector<platform::nethttp::Request> requests_;  // Guarded by mu_.
};

// A provider for `issuer_url` made directly, with the stopped clock; its
// client trusts `ca_pem` when given, else the system's roots.
inline std::shared_ptr<openstackAuthProvider> ProviderFor(
    const std::string& issuer_url, ConfigMap cfg,
    std::shared_ptr<platform::auth::AuthProviderConfigPersister> persister,
    std::chrono::milliseconds timeout = std::chrono::seconds(10), const std::string& ca_pem = "") {
  cfg.try_emplace("idp-issuer-url", issuer_url);
  cfg.try_emplace("client-id", "kubectl");
  platform::auth::TransportConfig tls;
  tls.timeout = timeout;
  tls.ca_data = ca_pem;
  auto transport = platform::auth::NewTransport(tls);
  return std::make_shared<openstackAuthProvider>(
      std::make_shared<platform::nethttp::Client>(transport.value()), StoppedClock(),
      std::move(cfg), std::move(persister));
}

}  // namespace openstack::testing
