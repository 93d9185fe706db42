#pragma once

// Helpers for the tests of the HTTP/1.1 and HTTP/2 exchanges.

#include <chrono>

#include "platform/transport/internal/wire.h"

namespace platform::transport::internal::wire {

// Limits whose deadline is `timeout` from now.
inline Limits Within(std::chrono::milliseconds timeout) {
  Limits limits;
  limits.deadline = ConnClock::now() + timeout;
  return limits;
}

}  // namespace platform::transport::internal::wire
