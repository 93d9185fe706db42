#pragma once

// A TCP relay on 127.0.0.1 that stands for a network at a distance: every
// byte waits a fixed time each way, and the first bytes of a connection one
// round trip more, for the TCP handshake its kernel completed at once. It
// counts the round trips its clients made.

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace test_support {

class DelayRelay {
 public:
  using Clock = std::chrono::steady_clock;

  // Relays to 127.0.0.1:upstream_port, holding each byte `one_way` in each
  // direction. Port 0 for the relay picks a free one.
  DelayRelay(int upstream_port, std::chrono::milliseconds one_way);
  ~DelayRelay();
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  int port() const { return port_; }

  // The round trips clients waited for since the last Reset, over all their
  // connections: the times at which a client sent something that the server
  // then answered (a TCP connect counts, answered by its handshake), grouped
  // so that sends less than one way's delay apart are one round trip. Sends
  // that got no answer before the client closed (a closing alert) do not
  // count. Meaningful with a delay well above the clients' own pauses.
  int RoundTrips() const;
  // How many connections were relayed since the last Reset.
  int Connections() const;
  void Reset();

 private:
  struct Link;
  struct Flight {
    Clock::time_point sent;
    bool answered = false;
  };

  void AcceptLoop();
  void Relay(int client);

  // What a link's two ends did, as flights: a client's send opens one
  // unless the server has said nothing since its last.
  void NoteClientBytes(Link& link, Clock::time_point sent);
  void NoteServerBytes(Link& link);
  void NoteClientEnd(Link& link);

  std::chrono::milliseconds one_way_;
  int upstream_port_;
  int listener_ = -1;
  int port_ = 0;
  bool stopping_ = false;  // Guarded by mu_.
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<Flight> flights_;               // Guarded by mu_.
  int connections_ = 0;                       // Guarded by mu_.
  std::vector<std::shared_ptr<Link>> links_;  // Guarded by mu_.
  std::vector<std::thread> relays_;           // Guarded by mu_.
};

}  // namespace test_support
