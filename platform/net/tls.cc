#include "platform/net/tls.h"

#include <fmt/format.h>

#include <cstdlib>

#include "platform/net/curl_util.h"

namespace platform::net {

namespace {

std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string(fallback);
}

// "host:port" or "[v6]:port" with a non-empty port.
bool HasPort(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == address.size()) return false;
  const auto close = address.rfind(']');
  return close == std::string_view::npos || close < colon;
}

struct ProbeState {
  curl::ConnectState connect;
  std::chrono::milliseconds handshake_timeout{};
  CURL* handle = nullptr;
  bool handshake_timed_out = false;
};

int ProbeProgress(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* state = static_cast<ProbeState*>(clientp);
  if (curl::HandshakeOverdue(state->handle, state->connect, state->handshake_timeout)) {
    state->handshake_timed_out = true;
    return 1;
  }
  return 0;
}

// The certificates of a finished handshake, leaf first, as PEM.
std::vector<std::string> PresentedChain(CURL* handle) {
  std::vector<std::string> chain;
  curl_certinfo* info = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_CERTINFO, &info) != CURLE_OK || info == nullptr) {
    return chain;
  }
  for (int i = 0; i < info->num_of_certs; ++i) {
    for (curl_slist* field = info->certinfo[i]; field != nullptr; field = field->next) {
      std::string_view text = field->data;
      if (text.starts_with("Cert:")) chain.emplace_back(text.substr(5));
    }
  }
  return chain;
}

}  // namespace

SystemRoots SystemRoots::FromEnvironment() {
  return {EnvOr("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt"),
          EnvOr("SSL_CERT_DIR", "/etc/ssl/certs")};
}

Result<std::vector<std::string>> DialTLS(std::string_view address, const TLSConfig& config,
                                         const DialOptions& options) {
  if (!HasPort(address)) {
    return Fail(fmt::format("dial tcp: address {}: missing port in address", address));
  }
  curl::GlobalInit();
  curl::Easy handle(curl_easy_init());
  if (!handle) return Fail("tls: cannot create a connection handle");
  ProbeState state;
  state.connect.connect_timeout = options.connect_timeout;
  state.handshake_timeout = options.handshake_timeout;
  state.handle = handle.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  const std::string url = fmt::format("https://{}/", address);

  curl::Options opts(handle.get());
  opts.Set(CURLOPT_URL, url.c_str())
      .Set(CURLOPT_CONNECT_ONLY, 1L)
      .Set(CURLOPT_CERTINFO, 1L)
      // An empty proxy keeps curl from taking one from the environment.
      .Set(CURLOPT_PROXY, "")
      .Set(CURLOPT_NOSIGNAL, 1L)
      .Set(CURLOPT_ERRORBUFFER, errbuf)
      .Set(CURLOPT_CONNECTTIMEOUT_MS,
           static_cast<long>((options.connect_timeout + options.handshake_timeout).count()))
      .Set(CURLOPT_NOPROGRESS, 0L)
      .Set(CURLOPT_XFERINFOFUNCTION, &ProbeProgress)
      .Set(CURLOPT_XFERINFODATA, static_cast<void*>(&state));
  curl::UseOwnConnect(opts, &state.connect);
  const curl::Slist resolve = curl::SetResolve(opts, options.resolve);
  if (auto st = curl::SetTrustedRoots(opts, config); !st) return std::unexpected(st.error());
  if (auto st = opts.Done(); !st) return std::unexpected(st.error());

  const CURLcode rc = curl_easy_perform(handle.get());
  if (state.handshake_timed_out) return Fail("tls: handshake timeout");
  if (rc != CURLE_OK) return Fail(curl::TransferError(rc, errbuf, state.connect));
  auto chain = PresentedChain(handle.get());
  if (chain.empty()) return Fail("tls: the server presented no certificate");
  return chain;
}

}  // namespace platform::net
