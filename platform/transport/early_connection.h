#pragma once

#include <memory>

namespace platform::net {

// A connection opened beside the TLS probe for a transport's first request
// (probe.h); its owner closes it. What it holds is the transport's own
// business (internal/early.h).
class EarlyConnection;
struct EarlyConnectionFree {
  void operator()(EarlyConnection* early) const;
};
using EarlyConnectionPtr = std::unique_ptr<EarlyConnection, EarlyConnectionFree>;

}  // namespace platform::net
