/*
 * Waits on a socket with poll, bounded by a deadline and by a per-thread descriptor that
 * WaitsEndOn installs and restores.
 */
#include "platform/transport/internal/wait.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace platform::transport::internal {

namespace {

thread_local int g_waits_end = -1;

}  // namespace

// Keeping the previous descriptor lets these objects nest.
WaitsEndOn::WaitsEndOn(int fd) : previous_(g_waits_end) { g_waits_end = fd; }

WaitsEndOn::~WaitsEndOn() { g_waits_end = previous_; }

bool AwaitSocket(int fd, short events, ConnClock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ConnClock::now()).count();
    if (left <= 0) return false;
    pollfd p[2] = {{fd, events, 0}, {g_waits_end, POLLIN, 0}};
    const int n =
        poll(p, g_waits_end >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    // The remaining time is recomputed after a signal, so interruptions do not extend the
    // deadline.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return true;
    if (n == 0 || p[1].revents != 0) return false;
    return true;
  }
}

}  // namespace platform::transport::internal
