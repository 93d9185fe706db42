#pragma once

// The connection for a transport's first request, opened beside the TLS
// probe so that their round trips overlap, before the trust its server's
// chain will be verified against is known. Its TLS handshake stops after the
// client's first message; the server's answer is read only once a verify
// store is set, and no byte of a request goes out before the handshake, and
// with it OpenSSL's own verification of the chain and the host name, has
// completed. Internal to platform/transport.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/base/error.h"
#include "platform/base/unique_fd.h"
#include "platform/transport/early_connection.h"
#include "platform/transport/internal/conn.h"
#include "platform/transport/internal/route.h"
#include "platform/trust/ssl_handles.h"

namespace platform::transport::internal {

class EarlyConnection {
 public:
  // Opens the way to the route's server and, once Go is called, sends the
  // TLS client hello, on a thread of its own, under the transport's time
  // limits. `ctx` must have
  // an empty verify store and the transport's other TLS settings.
  static EarlyConnectionPtr Start(Route route, const TransportOptions& options, SSL_CTX* ctx);
  // One whose hello has been sent already, its handshake due by `deadline`.
  static EarlyConnectionPtr Holding(Route route, std::unique_ptr<Conn> conn, std::string_view alpn,
                                    ConnClock::time_point deadline);
  // Stops the opening if it still runs, and closes the connection.
  ~EarlyConnection();
  EarlyConnection(const EarlyConnection&) = delete;
  EarlyConnection& operator=(const EarlyConnection&) = delete;

  const Route& route() const { return route_; }
  // The protocols it offered by ALPN, in wire format.
  const std::string& alpn() const { return alpn_; }
  // When its TLS hello went out; valid once the opening has ended.
  ConnClock::time_point hello_sent() const { return hello_sent_; }

  // The probe's TLS hello is out: this one's may follow.
  void Go();

  // While the opening runs: a descriptor that turns readable when it ends.
  // Afterwards -1.
  int OpeningFd();
  // The connection once its hello is out; null while the opening runs, and
  // after a failure. Waits for nothing.
  Conn* Opened();
  // Gives up the opened connection.
  std::unique_ptr<Conn> Release();

  // The certificates the server's chain must end at: applied before any of
  // the server's answer is read, now or once the connection is open.
  void Trust(X509_STORE* store);

  // The time by which its server should have answered, as fast as it
  // answered the probe: a server that leaves it waiting longer (one that
  // took it in and then stopped, say) costs the request no more than that,
  // which then connects anew.
  void AnswerBy(ConnClock::time_point limit) { answer_by_ = limit; }

  // Waits for the opening to end, by `deadline`, and completes the handshake
  // under the trust given (`store` if none was), by `deadline` and AnswerBy's
  // time at the latest. The connection, verified, or null when opening,
  // handshake or verification failed or took too long: it is then closed.
  std::unique_ptr<Conn> Finish(X509_STORE* store, ConnClock::time_point deadline);

 private:
  EarlyConnection(Route route, std::string alpn)
      : route_(std::move(route)), alpn_(std::move(alpn)) {}
  // The opening thread's work.
  void Open(const TransportOptions& options, trust::SslCtxPtr ctx);
  // Whether the opening has ended (the thread then joined, the trust
  // applied); waits for nothing.
  bool Settled();
  // Sets the trust on the opened connection, once.
  void ApplyTrust();

  Route route_;
  std::string alpn_;
  std::thread opener_;
  UniqueFd opened_fd_;  // readable once the opening has ended
  UniqueFd stop_fd_;    // ends the opening thread's waits
  UniqueFd go_fd_;      // readable once the probe's hello is out
  std::mutex mu_;
  bool opening_ = false;                      // Guarded by mu_.
  std::unique_ptr<Conn> conn_;                // Guarded by mu_ while opening_.
  ConnClock::time_point hello_sent_;          // Guarded by mu_ while opening_.
  ConnClock::time_point handshake_deadline_;  // Guarded by mu_ while opening_.
  ConnClock::time_point answer_by_ = ConnClock::time_point::max();
  trust::X509StorePtr trust_;
  bool trust_applied_ = false;
};

}  // namespace platform::transport::internal
