#pragma once

// A small OpenID Connect issuer on loopback for the provider's tests: a
// discovery document and a token endpoint whose answers each test chooses,
// with counts of what reached it. Faults a real issuer will not produce on
// request (bad statuses, odd bodies, silence) are what it is for.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/certs.h"
#include "tests/support/servers.h"

namespace test_support {

// The in-test issuer. Set the answers before the first request.
class TestIssuer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::chrono::milliseconds delay{0};
  };

  // Plain HTTP, or HTTPS with `cert` when given.
  explicit TestIssuer(const TestCert* cert = nullptr)
      : server_(cert ? std::make_unique<RunningServer>(*cert) : std::make_unique<RunningServer>()) {
    server_->server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      discovery_paths_.push_back(req.path);
      if (const auto to = moved.find(req.path); to != moved.end()) {
        res.status = 301;
        res.set_header("Location", to->second);
        return;
      }
      ++discovery_count;
      Reply(discovery, res);
    });
    server_->server().Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      if (const auto to = moved.find(req.path); to != moved.end()) {
        res.status = 307;
        res.set_header("Location", to->second);
        return;
      }
      token_forms_.push_back(req.params);
      ++token_count;
      Reply(token, res);
    });
    // One request per connection: a kept-alive TLS connection would hold the
    // server's stop() for its whole read timeout.
    server_->server().set_keep_alive_max_count(1);
    server_->Start();
    discovery.body = R"({"issuer":")" + Url() + R"(","token_endpoint":")" + Url() + R"(/token"})";
  }
  // Stops the server before the state its handlers use goes away.
  ~TestIssuer() { server_->Stop(); }

  std::string Url() const { return server_->Url("127.0.0.1"); }

  std::vector<std::string> DiscoveryPaths() {
    std::lock_guard lock(mu_);
    return discovery_paths_;
  }
  // The form fields of each token request, in order.
  std::vector<httplib::Params> TokenForms() {
    std::lock_guard lock(mu_);
    return token_forms_;
  }

  Answer discovery;
  Answer token;
  // Requests for a path here are answered with a redirect to the location it
  // maps to: 301 for a GET, 307 for the token POST.
  std::map<std::string, std::string> moved;
  std::atomic<int> discovery_count{0};
  std::atomic<int> token_count{0};

 private:
  // Runs under mu_, so that concurrent requests reach the issuer one at a time
  // and a delay holds every other request back as well.
  static void Reply(const Answer& answer, httplib::Response& res) {
    if (answer.delay.count() > 0) std::this_thread::sleep_for(answer.delay);
    res.status = answer.status;
    res.set_content(answer.body, answer.content_type.c_str());
  }

  std::unique_ptr<RunningServer> server_;
  std::mutex mu_;
  std::vector<std::string> discovery_paths_;  // Guarded by mu_.
  std::vector<httplib::Params> token_forms_;  // Guarded by mu_.
};

}  // namespace test_support
