#pragma once

#include <memory>

#include "platform/nethttp/http.h"

namespace platform::auth {

// Implemented by transports that wrap another, so that a caller holding the
// outer one can reach the transport that actually sends.
class RoundTripperWrapper {
 public:
  virtual ~RoundTripperWrapper() = default;
  virtual std::shared_ptr<nethttp::RoundTripper> WrappedRoundTripper() const = 0;
};

}  // namespace platform::auth
