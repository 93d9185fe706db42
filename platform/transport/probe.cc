#include "platform/transport/probe.h"

#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "platform/transport/internal/conn.h"
#include "platform/transport/internal/early.h"
#include "platform/transport/internal/route.h"
#include "platform/trust/roots.h"

namespace platform::transport {

namespace {

constexpr const char* kProbeTimeout = "tls: handshake timeout";

// Its server answers the connection beside the probe about as fast as the
// probe, give or take the time a server that takes one connection at a time
// needs to turn to it: the probe's handshake time three times over, and at
// least a quarter of a second, from now.
internal::ConnClock::time_point AnswerLimit(internal::ConnClock::time_point probe_hello_sent) {
  const auto now = internal::ConnClock::now();
  return now + std::max<internal::ConnClock::duration>(3 * (now - probe_hello_sent),
                                                       std::chrono::milliseconds(250));
}

struct Readiness {
  bool first = false;
  bool second = false;
};

// Waits until `first` or `second` (-1: none) is readable; past the deadline
// the probe has timed out.
Result<Readiness> AwaitEither(int first, int second, internal::ConnClock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - internal::ConnClock::now())
            .count();
    if (left <= 0) return Fail(ErrorKind::kTimeout, kProbeTimeout);
    pollfd fds[2] = {{first, POLLIN, 0}, {second, POLLIN, 0}};
    const int n =
        poll(fds, second >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (n < 0 && errno == EINTR) continue;
    // A failing poll leaves it to the reads to say what is wrong.
    if (n < 0) return Readiness{true, second >= 0};
    if (n > 0) return Readiness{fds[0].revents != 0, second >= 0 && fds[1].revents != 0};
  }
}

// The probe and the connection opened beside it, until the probe is done.
class ProbeRace {
 public:
  ProbeRace(std::unique_ptr<internal::Conn> probe, EarlyConnectionPtr early, bool same_way,
            internal::ConnClock::time_point hello_sent, internal::ConnClock::time_point deadline)
      : probe_(std::move(probe)),
        early_(std::move(early)),
        same_way_(same_way),
        hello_sent_(hello_sent),
        deadline_(deadline) {}

  // Waits until the server answers. The connection it answers first is the
  // probe when both go the same way: a server that takes one connection at
  // a time may take either first. An early connection through a proxy that
  // is answered first is kept while the probe's answer may still be on its
  // way (AnswerLimit), then closed, so that such a server turns to the probe.
  Status SettleRoles() {
    bool early_spoke = false;
    auto give_early_up = internal::ConnClock::time_point::max();
    for (;;) {
      bool opening = false;
      const int early_fd = early_spoke ? -1 : EarlyFd(&opening);
      auto ready = AwaitEither(probe_->fd(), early_fd, std::min(deadline_, give_early_up));
      if (!ready && early_spoke && internal::ConnClock::now() < deadline_) {
        early_.reset();
        early_spoke = false;
        give_early_up = internal::ConnClock::time_point::max();
        continue;
      }
      if (!ready) return Forward(ready);
      if (ready->first) {
        const auto peer = probe_->PeerState();
        if (peer == internal::TlsStream::Peer::kSpoke) return {};
        if (peer == internal::TlsStream::Peer::kEnded && !TakeOver()) return {};
      }
      if (ready->second && !opening && early_) {
        switch (early_->Opened()->PeerState()) {
          case internal::TlsStream::Peer::kSilent:
            break;
          case internal::TlsStream::Peer::kSpoke:
            if (same_way_) {
              Swap();
              return {};
            }
            early_spoke = true;
            give_early_up = AnswerLimit(hello_sent_);
            break;
          case internal::TlsStream::Peer::kEnded:
            early_.reset();
            break;
        }
      }
    }
  }

  // Completes the probe's handshake, verified against `trust`. Once it has
  // completed, the early connection trusts exactly the probe's chain.
  //
  // The two hellos go out together, so a server may take the one beside the
  // probe for its first; one whose later handshakes present another
  // certificate then refuses the probe. The connection beside it, going the
  // same way, is then verified in its place, under the same trust: nothing
  // of the refused probe was trusted, since the early connection is pinned
  // only to a completed probe. The run goes on if it passes, with no
  // connection opened early.
  Status Complete(X509_STORE* trust) {
    Status first = CompleteProbe(trust);
    if (first || !first.error().Is(ErrorKind::kTLS) || !same_way_ || !early_) return first;
    if (!TakeOverRefused()) return first;
    if (Status second = CompleteProbe(trust); second) return second;
    return first;
  }

  std::vector<std::string> Chain() const { return probe_->PresentedChain(); }
  EarlyConnectionPtr TakeEarly() { return std::move(early_); }

 private:
  Status CompleteProbe(X509_STORE* trust) {
    if (SSL_set1_verify_cert_store(probe_->ssl(), trust) != 1) {
      return Fail(ErrorKind::kTLS, "tls: cannot set the trusted certificates");
    }
    for (;;) {
      auto done = probe_->AdvanceTLS();
      if (!done) return Forward(done);
      if (*done) {
        PinEarly();
        return {};
      }
      if (auto ready = AwaitEither(probe_->fd(), -1, deadline_); !ready) return Forward(ready);
    }
  }

  // The refused probe is closed (a server that takes one connection at a
  // time turns to the other then), and the early connection takes its
  // place once its hello is out. False when it has none to offer.
  bool TakeOverRefused() {
    probe_.reset();
    while (early_) {
      const int opening = early_->OpeningFd();
      if (opening < 0) break;
      if (!AwaitEither(opening, -1, deadline_)) return false;
    }
    std::unique_ptr<internal::Conn> taken = early_ ? early_->Release() : nullptr;
    early_.reset();
    if (!taken) return false;
    probe_ = std::move(taken);
    return true;
  }

  // The early connection's descriptor to wait on: its opening's while that
  // runs (`opening`), its socket once its hello is out; -1 when there is none.
  int EarlyFd(bool* opening) {
    if (!early_) return -1;
    if (const int fd = early_->OpeningFd(); fd >= 0) {
      *opening = true;
      return fd;
    }
    if (internal::Conn* conn = early_->Opened()) return conn->fd();
    early_.reset();  // its opening failed
    return -1;
  }

  // The probe's server closed it before answering: the early connection,
  // going the same way, becomes the probe. False when there is none such.
  bool TakeOver() {
    if (!same_way_ || !early_ || early_->Opened() == nullptr) return false;
    probe_ = early_->Release();
    early_.reset();
    return true;
  }

  // The early connection becomes the probe, and the probe's connection,
  // opened alike, takes its place.
  void Swap() {
    std::unique_ptr<internal::Conn> answered = early_->Release();
    early_ = internal::EarlyConnection::Holding(early_->route(), std::move(probe_), early_->alpn(),
                                                deadline_);
    probe_ = std::move(answered);
  }

  // Only a completed handshake shows that the probe's server holds the key
  // of the chain it presented: a chain it merely sent may carry any extra
  // certificate, which the early connection would then trust.
  void PinEarly() {
    if (!early_) return;
    auto pinned = trust::NewPinnedStore(probe_->PresentedChain());
    if (!pinned) {
      early_.reset();
      return;
    }
    pinned_ = std::move(*pinned);
    early_->Trust(pinned_.get());
  }

  std::unique_ptr<internal::Conn> probe_;
  EarlyConnectionPtr early_;
  bool same_way_;
  internal::ConnClock::time_point hello_sent_;
  internal::ConnClock::time_point deadline_;
  trust::X509StorePtr pinned_;
};

// The request connection to open beside the probe.
struct Beside {
  const nethttp::URL& url;
  const TransportOptions& transport;
};

Result<Probe> RunProbe(std::string_view address, const trust::TLSConfig& config,
                       const DialOptions& options, env::Env& env, const Beside* beside) {
  const auto target = internal::SplitHostPort(address);
  if (!target) {
    return Fail(ErrorKind::kInvalidInput,
                fmt::format("dial tcp: address {}: missing port in address", address));
  }
  // The trust files are read while the connections open.
  auto trust = trust::NewTrustStore(config, env);
  if (!trust) return Forward(trust);
  // Both connections are made alike, so that either can be the probe.
  auto ctx = internal::NewContextWithoutTrust(
      beside != nullptr ? internal::AlpnOffer(beside->transport) : "");
  if (!ctx) return Forward(ctx);
  EarlyConnectionPtr early;
  bool same_way = false;
  if (beside != nullptr) {
    auto route = internal::RouteTo(beside->url, beside->transport.proxy);
    // The certificate of an https:// proxy is verified under the trust that
    // the probe brings: a connection through one starts with the request.
    if (route && route->https() && !route->tls_to_proxy()) {
      same_way =
          !route->proxy && route->origin.host == target->host && route->origin.port == target->port;
      early = internal::EarlyConnection::Start(std::move(*route), beside->transport, ctx->get());
    }
  }
  auto probe =
      internal::Conn::Dial(*target, {options.connect_timeout, options.keep_alive, options.resolve});
  if (!probe) return Forward(probe);
  const auto hello_sent = internal::ConnClock::now();
  const auto deadline = hello_sent + options.handshake_timeout;
  if (auto st = (*probe)->BeginTLS(ctx->get(), internal::TlsPeer{target->host, nullptr, {}},
                                   deadline, kProbeTimeout);
      !st) {
    return Forward(st);
  }
  if (early) early->Go();
  ProbeRace race(std::move(*probe), std::move(early), same_way, hello_sent, deadline);
  if (auto st = race.SettleRoles(); !st) return Forward(st);
  if (auto st = race.Complete(trust->get()); !st) return Forward(st);
  Probe result;
  result.chain = race.Chain();
  if (result.chain.empty())
    return Fail(ErrorKind::kTLS, "tls: the server presented no certificate");
  result.early = race.TakeEarly();
  if (result.early) result.early->AnswerBy(AnswerLimit(hello_sent));
  return result;
}

}  // namespace

std::string ProbeAddress(const nethttp::URL& url) {
  if (url.scheme == "https" && url.Port().empty()) {
    return fmt::format("{}:{}", url.host, nethttp::DefaultPort(url.scheme));
  }
  return url.host;
}

Result<std::vector<std::string>> DialTLS(std::string_view address, const trust::TLSConfig& config,
                                         const DialOptions& options) {
  auto probe = RunProbe(address, config, options, env::Env::Default(), nullptr);
  if (!probe) return Forward(probe);
  return std::move(probe->chain);
}

Result<Probe> DialTLSBeside(std::string_view address, const DialOptions& options,
                            const nethttp::URL& url, const TransportOptions& transport) {
  const Beside beside{url, transport};
  return RunProbe(address, trust::TLSConfig{}, options, *transport.env, &beside);
}

}  // namespace platform::transport
