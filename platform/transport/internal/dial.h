#pragma once

// TCP connects with a time limit, shared by the TLS probe and the transport.
// Internal to platform/transport.

#include <sys/socket.h>

#include <chrono>
#include <string>

#include "platform/base/error.h"

namespace platform::transport::internal::dial {

using Clock = std::chrono::steady_clock;

// "1.2.3.4:443" or "[::1]:443".
std::string AddressText(const sockaddr* address);

// Connects a non-blocking, close-on-exec socket to `address`, giving up at
// `deadline`, and turns on TCP keep-alive probes every `keep_alive`. Returns
// the socket, or why it failed: "dial tcp ADDRESS: REASON".
Result<int> Connect(const sockaddr* address, socklen_t length, int socket_type, int protocol,
                    Clock::time_point deadline, std::chrono::seconds keep_alive);

}  // namespace platform::transport::internal::dial
