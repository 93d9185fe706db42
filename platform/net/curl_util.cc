/*
 * Configures libcurl handles and reads facts about a transfer back from them. The socket callbacks
 * connect through dial::Connect and leave their deadline, connect time and last error in a
 * ConnectState, which HandshakeOverdue and TransferError consult later. Curl is given raw pointers
 * to that state and to the pinned store, so both have to outlive the transfers that use the
 * handle.
 */
#include "platform/net/curl_util.h"

#include <fmt/format.h>

#include <mutex>

#include "platform/net/dial.h"
#include "platform/net/roots.h"

namespace platform::net::curl {

namespace {

curl_socket_t OpenSocket(void* clientp, curlsocktype, curl_sockaddr* addr) {
  auto* state = static_cast<ConnectState*>(clientp);
  // Set once, so that the addresses curl tries in turn share one limit: with 30 s allowed and 20 s
  // spent on the first address, the second has 10 s left.
  if (!state->deadline) state->deadline = Clock::now() + state->connect_timeout;
  auto fd = dial::Connect(&addr->addr, addr->addrlen, addr->socktype, addr->protocol,
                          *state->deadline, state->keep_alive);
  if (!fd) {
    state->error = fd.error().Text();
    return CURL_SOCKET_BAD;
  }
  // An earlier address may have failed; its text must not explain a later error.
  state->error.clear();
  state->tcp_connected = Clock::now();
  return *fd;
}

// OpenSocket hands back a connected socket, and this answer keeps curl from connecting it again.
int SocketAlreadyConnected(void*, curl_socket_t, curlsocktype) {
  return CURL_SOCKOPT_ALREADY_CONNECTED;
}

}  // namespace

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Status Options::Done() const {
  if (first_error_ == CURLE_OK) return {};
  return Fail(fmt::format("http client setup: {}", curl_easy_strerror(first_error_)));
}

void UseOwnConnect(Options& options, ConnectState* state) {
  options.Set(CURLOPT_OPENSOCKETFUNCTION, &OpenSocket)
      .Set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(state))
      .Set(CURLOPT_SOCKOPTFUNCTION, &SocketAlreadyConnected)
      .Set(CURLOPT_SOCKOPTDATA, static_cast<void*>(state));
}

bool HandshakeOverdue(CURL* handle, const ConnectState& state, std::chrono::milliseconds limit) {
  // OpenSocket has connected nothing, as when curl reuses a connection, so there is no start to
  // measure from.
  if (!state.tcp_connected) return false;
  // Curl reports 0 until the handshake is complete.
  curl_off_t tls_done = 0;
  curl_easy_getinfo(handle, CURLINFO_APPCONNECT_TIME_T, &tls_done);
  return tls_done == 0 && Clock::now() - *state.tcp_connected > limit;
}

// Curl does not copy the list, so the caller must hold the returned Slist until the transfer is
// over.
Slist SetResolve(Options& options, const std::vector<std::string>& entries) {
  curl_slist* list = nullptr;
  for (const auto& e : entries) list = curl_slist_append(list, e.c_str());
  options.Set(CURLOPT_RESOLVE, list);
  return Slist(list);
}

namespace {

CURLcode InstallPinnedVerify(CURL*, void* ssl_ctx, void* store) {
  roots::UsePinnedStore(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

}  // namespace

Status SetTrustedRoots(Options& options, const TLSConfig& config, X509_STORE* pinned) {
  options.Set(CURLOPT_SSL_VERIFYPEER, 1L).Set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (config.root_pems) {
    // Roots that are configured but empty are an error; going on would trust the system's roots
    // instead.
    if (config.root_pems->empty() || pinned == nullptr) return Fail("tls: no trusted certificates");
    // The verify callback checks the chain against `pinned` alone, so reading
    // the system's bundle (some hundred certificates) would be wasted work.
    options.Set(CURLOPT_CAINFO, static_cast<const char*>(nullptr))
        .Set(CURLOPT_CAPATH, static_cast<const char*>(nullptr))
        .Set(CURLOPT_SSL_CTX_FUNCTION, &InstallPinnedVerify)
        .Set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(pinned));
    return {};
  }
  // libcurl does not look at SSL_CERT_FILE / SSL_CERT_DIR itself.
  const SystemRoots roots = SystemRoots::FromEnvironment();
  // Curl copies string options, so `roots` may end with this function.
  options.Set(CURLOPT_CAINFO, roots.file.empty() ? nullptr : roots.file.c_str())
      .Set(CURLOPT_CAPATH, roots.dir.empty() ? nullptr : roots.dir.c_str());
  return {};
}

SSL* ConnectionSSL(CURL* handle) {
  curl_tlssessioninfo* info = nullptr;
  // `internals` is an SSL* only for the OpenSSL backend, which the cast below relies on.
  if (curl_easy_getinfo(handle, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
      info->backend != CURLSSLBACKEND_OPENSSL) {
    return nullptr;
  }
  return static_cast<SSL*>(info->internals);
}

std::string TransferError(CURLcode rc, const char* errbuf, const ConnectState& state) {
  // With other codes, the saved connect text would hide curl's own reason.
  if (!state.error.empty() && (rc == CURLE_COULDNT_CONNECT || rc == CURLE_OPERATION_TIMEDOUT)) {
    return state.error;
  }
  if (errbuf != nullptr && errbuf[0] != '\0') return errbuf;
  return curl_easy_strerror(rc);
}

}  // namespace platform::net::curl
