#pragma once

// Waiting on a socket until a deadline, and ending the waits of a thread that
// opens a connection in the background when its work is no longer wanted.
// Internal to platform/transport.

#include <chrono>

namespace platform::transport::internal {

using ConnClock = std::chrono::steady_clock;

// While one is alive on a thread, every wait of that thread on a socket also
// ends as soon as `fd` turns readable, as if its time limit had passed: the
// connect, read or write fails and the thread's work unwinds.
class WaitsEndOn {
 public:
  explicit WaitsEndOn(int fd);
  ~WaitsEndOn();
  WaitsEndOn(const WaitsEndOn&) = delete;
  WaitsEndOn& operator=(const WaitsEndOn&) = delete;

 private:
  int previous_;
};

// Waits until `fd` is ready for `events` (or has an error or hang-up to
// report), the deadline passes, or this thread's waits are ended. Returns
// whether `fd` is ready; a failing poll counts as ready, so that the next
// read or write reports the failure.
bool AwaitSocket(int fd, short events, ConnClock::time_point deadline);

}  // namespace platform::transport::internal
