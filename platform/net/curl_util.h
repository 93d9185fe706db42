#pragma once

// Pieces of the transport's work with libcurl handles.
// Internal to platform/net.

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/net/tls.h"

namespace platform::net::curl {

using Clock = std::chrono::steady_clock;

// Makes sure libcurl's global state is set up once, before any handle.
void GlobalInit();

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Sets one option and remembers the first failure, so that a long list of
// settings reads as a list.
class Options {
 public:
  explicit Options(CURL* handle) : handle_(handle) {}
  template <class T>
  Options& Set(CURLoption option, T value) {
    const CURLcode rc = curl_easy_setopt(handle_, option, value);
    if (rc != CURLE_OK && first_error_ == CURLE_OK) first_error_ = rc;
    return *this;
  }
  Status Done() const;

 private:
  CURL* handle_;
  CURLcode first_error_ = CURLE_OK;
};

// We open and connect TCP sockets ourselves, so that the TCP connect has a time
// limit of its own and curl's connect timeout is left to the TLS handshake.
struct ConnectState {
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::seconds keep_alive{30};
  std::optional<Clock::time_point> deadline;       // set by the first connect
  std::optional<Clock::time_point> tcp_connected;  // the last socket that connected
  std::string error;                               // why the last connect failed
};

// Installs the socket callbacks that connect through `state`.
void UseOwnConnect(Options& options, ConnectState* state);

// The share handle of a session cache.
inline CURLSH* ShareOf(const TLSSessionCache& cache) {
  return static_cast<CURLSH*>(cache.curl_share());
}

// Whether a TLS handshake on a socket we connected has run past its limit.
// The transfer's progress callback asks this about once a second.
bool HandshakeOverdue(CURL* handle, const ConnectState& state, std::chrono::milliseconds limit);

// Installs "host:port:address" entries in place of name lookups.
curl::Slist SetResolve(Options& options, const std::vector<std::string>& entries);

// Turns on chain and host name verification: against the system's roots, or,
// for a TLSConfig with its own roots, against `pinned` (its store of
// root_pems) in a verify callback; curl checks the host name either way. A
// resumed session skips the chain check: it was verified when the session was
// made, and only transports with identical TLS settings share sessions.
Status SetTrustedRoots(Options& options, const TLSConfig& config, X509_STORE* pinned);

// The OpenSSL connection of the transfer in progress, or nullptr.
SSL* ConnectionSSL(CURL* handle);

// The text of a failed transfer: our own connect error first, then curl's
// error buffer, then the generic text of the code.
std::string TransferError(CURLcode rc, const char* errbuf, const ConnectState& state);

}  // namespace platform::net::curl
