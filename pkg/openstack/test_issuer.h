#pragma once

// A small OpenID Connect issuer on loopback for the provider's tests: a
// discovery document and a token endpoint whose answers each test chooses,
// with counts of what reached it. Faults a real issuer will not produce on
// request (bad statuses, odd bodies, silence) are what it is for.

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace openstack::testing {

// A self-signed CA certificate for 127.0.0.1 with its key, both PEM, made
// fresh for each test run and written to a temporary directory.
class ThrowawayCert {
 public:
  ThrowawayCert() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    AddExtension(cert, NID_subject_alt_name, "IP:127.0.0.1");
    AddExtension(cert, NID_basic_constraints, "critical,CA:TRUE");
    X509_sign(cert, key, EVP_sha256());
    cert_pem_ = ToPEM([&](BIO* bio) { PEM_write_bio_X509(bio, cert); });
    key_pem_ = ToPEM([&](BIO* bio) {
      PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    });
    X509_free(cert);
    EVP_PKEY_free(key);

    char pattern[] = "/tmp/veltra-oidc-test-XXXXXX";
    dir_ = mkdtemp(pattern);
    std::ofstream(CertPath()) << cert_pem_;
    std::ofstream(KeyPath()) << key_pem_;
  }
  ~ThrowawayCert() { std::filesystem::remove_all(dir_); }

  const std::string& CertPem() const { return cert_pem_; }
  std::string CertPath() const { return dir_ + "/cert.pem"; }
  std::string KeyPath() const { return dir_ + "/key.pem"; }

 private:
  static void AddExtension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  static std::string ToPEM(const std::function<void(BIO*)>& write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return out;
  }

  std::string cert_pem_;
  std::string key_pem_;
  std::string dir_;
};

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
  explicit TestIssuer(const ThrowawayCert* cert = nullptr)
      : server_(cert ? std::unique_ptr<httplib::Server>(new httplib::SSLServer(
                           cert->CertPath().c_str(), cert->KeyPath().c_str()))
                     : std::make_unique<httplib::Server>()) {
    server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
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
    server_->Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      token_forms_.push_back(req.params);
      ++token_count;
      Reply(token, res);
    });
    // One request per connection: a kept-alive TLS connection would hold the
    // server's stop() for its whole read timeout.
    server_->set_keep_alive_max_count(1);
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    discovery.body = R"({"issuer":")" + Url() + R"(","token_endpoint":")" + Url() + R"(/token"})";
  }
  ~TestIssuer() {
    server_->stop();
    thread_.join();
  }

  std::string Url() const {
    return std::string(dynamic_cast<httplib::SSLServer*>(server_.get()) ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(port_);
  }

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
  // GETs of a path here are answered 301 with the location it maps to.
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

  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> discovery_paths_;  // Guarded by mu_.
  std::vector<httplib::Params> token_forms_;  // Guarded by mu_.
};

}  // namespace openstack::testing
