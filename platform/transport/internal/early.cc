/*
 * Opens a connection on a background thread so that the first request can take it over. Start
 * launches Open, which connects, waits for Go, sends the TLS hello and publishes the result under
 * mu_. The owner collects it through Settled, which joins the thread and applies the trust store,
 * and Finish completes the handshake. Holding wraps a connection whose hello is already out and
 * needs no thread. Three eventfds carry the signals: go and stop to the thread, opened back from
 * it.
 */
#include "platform/transport/internal/early.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <system_error>

#include "platform/transport/internal/wait.h"

namespace platform::transport {

// The delete has to stand where EarlyConnection is a complete type; the public header only
// declares it.
void EarlyConnectionFree::operator()(internal::EarlyConnection* early) const { delete early; }

}  // namespace platform::transport

namespace platform::transport::internal {

namespace {

void Signal(int fd) {
  // An eventfd takes an 8-byte count and stays readable until it is read, so a signal sent before
  // the other side waits is not lost.
  const std::uint64_t one = 1;
  (void)!write(fd, &one, sizeof one);
}

}  // namespace

EarlyConnectionPtr EarlyConnection::Start(Route route, const TransportOptions& options,
                                          SSL_CTX* ctx) {
  EarlyConnectionPtr early(new EarlyConnection(std::move(route), std::string(AlpnOffer(options))));
  early->opened_fd_ = UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  early->stop_fd_ = UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  early->go_fd_ = UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!early->opened_fd_.Valid() || !early->stop_fd_.Valid() || !early->go_fd_.Valid()) {
    return nullptr;
  }
  // The thread gets a reference of its own, which `shared` releases; the caller keeps its own.
  SSL_CTX_up_ref(ctx);
  trust::SslCtxPtr shared(ctx);
  // Set before the thread starts: set later, it could overwrite the false that Open stores when it
  // is done.
  early->opening_ = true;
  try {
    // The options are copied because the caller's may be gone while the thread runs. The raw
    // pointer holds because the destructor joins.
    early->opener_ = std::thread([e = early.get(), options, shared = std::move(shared)]() mutable {
      e->Open(options, std::move(shared));
    });
  } catch (const std::system_error&) {
    return nullptr;  // no thread to spare: the first request connects as usual
  }
  return early;
}

EarlyConnectionPtr EarlyConnection::Holding(Route route, std::unique_ptr<Conn> conn,
                                            std::string_view alpn, ConnClock::time_point deadline) {
  EarlyConnectionPtr early(new EarlyConnection(std::move(route), std::string(alpn)));
  early->conn_ = std::move(conn);
  early->hello_sent_ = ConnClock::now();
  early->handshake_deadline_ = deadline;
  return early;
}

void EarlyConnection::Open(const TransportOptions& options, trust::SslCtxPtr ctx) {
  const WaitsEndOn stop(stop_fd_.Get());
  std::unique_ptr<Conn> opened;
  auto conn = OpenPath(route_, options, ctx.get(), Deadlines{});
  // Its hello follows the probe's, so that a server meets the probe first.
  const bool go =
      conn && AwaitSocket(go_fd_.Get(), POLLIN, ConnClock::now() + options.tls_handshake_timeout);
  // The handshake limit counts from here, so time spent connecting or waiting for Go does not
  // shorten it.
  const auto hello_sent = ConnClock::now();
  const auto deadline = hello_sent + options.tls_handshake_timeout;
  if (go && (*conn)->BeginTLS(ctx.get(), TlsPeer{route_.origin.host, nullptr, {}}, deadline,
                              kHandshakeTimeout)) {
    opened = std::move(*conn);
  }
  {
    std::lock_guard lock(mu_);
    conn_ = std::move(opened);
    hello_sent_ = hello_sent;
    handshake_deadline_ = deadline;
    opening_ = false;
  }
  // Signalled after the result is published, so whoever wakes finds opening_ already false.
  Signal(opened_fd_.Get());
}

void EarlyConnection::Go() {
  if (go_fd_.Valid()) Signal(go_fd_.Get());
}

EarlyConnection::~EarlyConnection() {
  if (opener_.joinable()) {
    // Stop comes before join, which would otherwise last until the thread's own waits ran out.
    Signal(stop_fd_.Get());
    opener_.join();
  }
}

bool EarlyConnection::Settled() {
  {
    std::lock_guard lock(mu_);
    if (opening_) return false;
  }
  // Once opening_ is false the thread has only its signal left to send, so the join is short.
  // After it, conn_ can be used without the lock.
  if (opener_.joinable()) opener_.join();
  ApplyTrust();
  return true;
}

int EarlyConnection::OpeningFd() {
  std::lock_guard lock(mu_);
  return opening_ ? opened_fd_.Get() : -1;
}

Conn* EarlyConnection::Opened() { return Settled() ? conn_.get() : nullptr; }

std::unique_ptr<Conn> EarlyConnection::Release() { return Settled() ? std::move(conn_) : nullptr; }

void EarlyConnection::Trust(X509_STORE* store) {
  // The first store stays; a later call, including the one in Finish, changes nothing. While the
  // connection is still opening, the store waits here for the next Settled to apply it.
  if (trust_) return;
  X509_STORE_up_ref(store);
  trust_.reset(store);
  (void)Settled();
}

void EarlyConnection::ApplyTrust() {
  if (!trust_ || trust_applied_ || !conn_) return;
  trust_applied_ = SSL_set1_verify_cert_store(conn_->ssl(), trust_.get()) == 1;
  // Without its store the connection could verify no peer, so it is dropped.
  if (!trust_applied_) conn_.reset();
}

std::unique_ptr<Conn> EarlyConnection::Finish(X509_STORE* store, ConnClock::time_point deadline) {
  // An opening still under way at the deadline (a proxy that never answers
  // its CONNECT, say) is given up: the request connects anew, and the
  // owner's end stops the opening.
  if (const int opening = OpeningFd(); opening >= 0 && !AwaitSocket(opening, POLLIN, deadline)) {
    return nullptr;
  }
  (void)Settled();
  if (!conn_) return nullptr;
  Trust(store);
  // The earliest of the three limits holds. On failure the connection is discarded and the null
  // result tells the request to connect anew.
  if (!trust_applied_ || !conn_->FinishTLS(std::min({deadline, handshake_deadline_, answer_by_}))) {
    conn_.reset();
    return nullptr;
  }
  return std::move(conn_);
}

}  // namespace platform::transport::internal
