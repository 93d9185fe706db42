/*
 * Relays loopback TCP connections with a fixed delay and counts the round trips clients waited
 * for. AcceptLoop gives each client a thread in Relay, which connects upstream and runs a reader
 * and a writer for each direction. The reader stamps each chunk with the time it is due and the
 * writer holds it until then. Along the way they record flights under mu_, from which RoundTrips
 * works out its count. The destructor shuts the sockets down to wake blocked threads, then joins
 * them.
 */
#include "tests/support/relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <stdexcept>
#include <string>

namespace test_support {

namespace {

// Binding port 0 lets the kernel choose; getsockname then reports the choice through `port`.
int Listen(int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0) {
    close(fd);
    throw std::runtime_error("relay: cannot listen on loopback");
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Without this, Nagle's algorithm could hold small writes back for an ACK and add delay beyond the
// relay's own.
void NoDelay(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Bytes on their way in one direction, each chunk with the time it is due.
class Pipe {
 public:
  struct Chunk {
    DelayRelay::Clock::time_point due;
    std::string bytes;  // empty: the end of the stream
  };
  void Push(Chunk chunk) {
    std::lock_guard lock(mu_);
    chunks_.push_back(std::move(chunk));
    ready_.notify_one();
  }
  // The next chunk once it is due.
  Chunk Pop() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return !chunks_.empty(); });
    const auto due = chunks_.front().due;
    // The predicate is always false, so a newly pushed chunk cannot end the wait early. The lock
    // is released meanwhile, so the reader can go on pushing. Each pipe has one popper, so the
    // front chunk is still the same afterwards.
    ready_.wait_until(lock, due, [] { return false; });
    Chunk chunk = std::move(chunks_.front());
    chunks_.pop_front();
    return chunk;
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Chunk> chunks_;
};

// send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into an
// error instead of SIGPIPE.
bool WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

struct DelayRelay::Link {
  int client = -1;
  int server = -1;
  Clock::time_point accepted;
  // An index into flights_, or -1 when the client has sent nothing since the connect or the last
  // Reset.
  long open_flight = -1;      // the client's latest flight; Guarded by DelayRelay::mu_.
  bool server_spoke = false;  // delivered since that flight; Guarded by DelayRelay::mu_.
  bool client_ended = false;  // Guarded by DelayRelay::mu_.
};

DelayRelay::DelayRelay(int upstream_port, std::chrono::milliseconds one_way)
    : one_way_(one_way), upstream_port_(upstream_port) {
  listener_ = Listen(port_);
  // Started in the body, when all members exist: acceptor_ is declared before mu_ and the vectors
  // its thread uses.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

DelayRelay::~DelayRelay() {
  std::vector<std::thread> relays;
  {
    std::lock_guard lock(mu_);
    // Set under the same lock as the shutdowns: a link already in links_ is shut down here, and a
    // Relay that comes later sees stopping_ and gives up.
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    for (const auto& link : links_) {
      shutdown(link->client, SHUT_RDWR);
      if (link->server >= 0) shutdown(link->server, SHUT_RDWR);
    }
  }
  acceptor_.join();
  {
    std::lock_guard lock(mu_);
    // With the acceptor gone no thread is added. They are joined outside the lock because they
    // need mu_ to finish.
    relays.swap(relays_);
  }
  for (auto& r : relays) r.join();
  close(listener_);
}

void DelayRelay::AcceptLoop() {
  for (;;) {
    const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0 && errno == EINTR) continue;
    std::lock_guard lock(mu_);
    if (client < 0 || stopping_) {
      if (client >= 0) close(client);
      return;
    }
    relays_.emplace_back([this, client] { Relay(client); });
  }
}

void DelayRelay::Relay(int client) {
  auto link = std::make_shared<Link>();
  link->client = client;
  link->accepted = Clock::now();
  NoDelay(client);
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      close(client);
      return;
    }
    // Connected under the lock, so that the destructor finds a link only with its server
    // descriptor settled.
    link->server = Connect(upstream_port_);
    links_.push_back(link);
    ++connections_;
    // The connect itself: answered by the TCP handshake.
    flights_.push_back({link->accepted, true});
  }
  if (link->server < 0) {
    shutdown(client, SHUT_RDWR);
    close(client);
    return;
  }
  NoDelay(link->server);
  // The client could send nothing before its SYN had been answered.
  const auto open_at = link->accepted + 2 * one_way_;
  Pipe up, down;
  auto reader = [&](int from, Pipe& pipe, bool from_client) {
    char buf[16384];
    for (;;) {
      const ssize_t n = recv(from, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      const auto now = Clock::now();
      // With one_way 50 ms, bytes read 1 ms after the accept count as sent at 100 ms and are due
      // at 150 ms; bytes read at 120 ms are due at 170 ms.
      const auto sent = from_client ? std::max(now, open_at) : now;
      if (n <= 0) {
        if (from_client) NoteClientEnd(*link);
        // The end of the stream queues behind the data and is delayed like it, so the writer
        // passes it on last.
        pipe.Push({sent + one_way_, ""});
        return;
      }
      if (from_client) {
        NoteClientBytes(*link, sent);
      } else {
        std::lock_guard lock(mu_);
        // Server bytes answer the client's latest flight when they are read here, before their
        // delay. Once the client has ended, they no longer count.
        if (!link->client_ended && link->open_flight >= 0 &&
            static_cast<std::size_t>(link->open_flight) < flights_.size()) {
          flights_[static_cast<std::size_t>(link->open_flight)].answered = true;
        }
      }
      pipe.Push({sent + one_way_, std::string(buf, static_cast<std::size_t>(n))});
    }
  };
  auto writer = [&](int to, Pipe& pipe, bool to_client) {
    for (;;) {
      Pipe::Chunk chunk = pipe.Pop();
      if (chunk.bytes.empty() || !WriteAll(to, chunk.bytes)) {
        // Closes one direction only; the other goes on until its own stream ends.
        shutdown(to, SHUT_WR);
        return;
      }
      // Noted after delivery: what a client sends before the answer reaches it still belongs to
      // the old flight.
      if (to_client) NoteServerBytes(*link);
    }
  };
  std::thread up_reader(reader, client, std::ref(up), true);
  std::thread down_reader(reader, link->server, std::ref(down), false);
  std::thread up_writer(writer, link->server, std::ref(up), false);
  // This thread serves as the writer towards the client.
  writer(client, down, true);
  up_writer.join();
  // A peer that stopped writing may still be read from: both ends go now.
  shutdown(client, SHUT_RDWR);
  shutdown(link->server, SHUT_RDWR);
  up_reader.join();
  down_reader.join();
  // Unlisted under the lock before the descriptors close, so the destructor cannot shut down a
  // number that has since been reused.
  std::lock_guard lock(mu_);
  links_.erase(std::remove(links_.begin(), links_.end(), link), links_.end());
  close(client);
  close(link->server);
}

// A request sent in three pieces before any answer is delivered is one flight, timed at its first
// piece.
void DelayRelay::NoteClientBytes(Link& link, Clock::time_point sent) {
  std::lock_guard lock(mu_);
  if (link.open_flight >= 0 && !link.server_spoke) return;  // the same flight goes on
  link.open_flight = static_cast<long>(flights_.size());
  link.server_spoke = false;
  flights_.push_back({sent, false});
}

void DelayRelay::NoteServerBytes(Link& link) {
  std::lock_guard lock(mu_);
  link.server_spoke = true;
}

void DelayRelay::NoteClientEnd(Link& link) {
  std::lock_guard lock(mu_);
  link.client_ended = true;
}

int DelayRelay::RoundTrips() const {
  std::vector<Clock::time_point> sends;
  {
    std::lock_guard lock(mu_);
    for (const auto& f : flights_) {
      if (f.answered) sends.push_back(f.sent);
    }
  }
  // Links append in a mixed order, and early sends carry a time ahead of the clock. Each round is
  // measured from its first send, not from the previous one: with one_way 50 ms, sends at 0, 10,
  // 60, 100 and 120 ms make three rounds, starting at 0, 60 and 120.
  std::sort(sends.begin(), sends.end());
  int rounds = 0;
  Clock::time_point round_start;
  for (const auto sent : sends) {
    if (rounds == 0 || sent - round_start >= one_way_) {
      ++rounds;
      round_start = sent;
    }
  }
  return rounds;
}

int DelayRelay::Connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

void DelayRelay::Reset() {
  std::lock_guard lock(mu_);
  flights_.clear();
  connections_ = 0;
  // The indices would point into the cleared list. Connections still open stay relayed but are not
  // counted again, and their next client bytes open a new flight.
  for (const auto& link : links_) link->open_flight = -1;
}

}  // namespace test_support
