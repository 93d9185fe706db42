#pragma once

#include <memory>

namespace platform::transport {

// A connection opened beside the TLS probe for a transport's first request
// (probe.h); its owner closes it. What it holds is the transport's own
// business (internal/early.h).
namespace internal {
class EarlyConnection;
}  // namespace internal
struct EarlyConnectionFree {
  void operator()(internal::EarlyConnection* early) const;
};
using EarlyConnectionPtr = std::unique_ptr<internal::EarlyConnection, EarlyConnectionFree>;

}  // namespace platform::transport
