#pragma once

// Owners of nghttp2 objects, freed by the library's own functions.
// Internal to platform/transport.

#include <nghttp2/nghttp2.h>

#include <memory>

namespace platform::transport::internal {

struct Nghttp2SessionFree {
  void operator()(nghttp2_session* session) const { nghttp2_session_del(session); }
};
struct Nghttp2CallbacksFree {
  void operator()(nghttp2_session_callbacks* callbacks) const {
    nghttp2_session_callbacks_del(callbacks);
  }
};

using Nghttp2SessionPtr = std::unique_ptr<nghttp2_session, Nghttp2SessionFree>;
using Nghttp2CallbacksPtr = std::unique_ptr<nghttp2_session_callbacks, Nghttp2CallbacksFree>;

}  // namespace platform::transport::internal
