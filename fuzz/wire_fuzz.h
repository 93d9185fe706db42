#pragma once

// What the fuzz targets of the wire layer share: the limits they set, how they
// measure an answer against them, and the socket pair a hostile server has
// already written its whole part into.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "fuzz/check.h"
#include "platform/base/unique_fd.h"
#include "platform/nethttp/http.h"

namespace wire_fuzz {

constexpr std::size_t kCap = 1024;
constexpr std::size_t kHeaderBudget = 4096;

inline std::size_t FieldBytes(const platform::nethttp::Header& header) {
  std::size_t n = 0;
  for (const auto& [name, values] : header.entries()) {
    for (const auto& v : values) n += name.size() + v.size();
  }
  return n;
}

// The client's end and the server's end of a connection whose server sent
// `data` and then closed its writing side.
struct ServedSocket {
  platform::UniqueFd client;
  platform::UniqueFd server;
};

// Everything must fit in the socket buffer: nothing reads it yet. nullopt
// when the machine has no socket to give.
inline std::optional<ServedSocket> Serve(const std::uint8_t* data, std::size_t size) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return std::nullopt;
  ServedSocket pair{platform::UniqueFd(fds[0]), platform::UniqueFd(fds[1])};
  const ssize_t written = size == 0 ? 0 : write(pair.server.Get(), data, size);
  FUZZ_CHECK(written == static_cast<ssize_t>(size));
  shutdown(pair.server.Get(), SHUT_WR);
  return pair;
}

}  // namespace wire_fuzz
