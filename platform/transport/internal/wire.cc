/*
 * Builds the timeout and size errors shared by both HTTP framings; the limits themselves are not
 * checked here.
 */
#include "platform/transport/internal/wire.h"

#include <fmt/format.h>

namespace platform::transport::internal::wire {

// The flag changes the message, not the kind: false blames the wait for headers, true the body.
Error TimeoutError(bool headers_done) {
  return Error(ErrorKind::kTimeout, headers_done ? "net/http: timeout reading the response body"
                                                 : "net/http: timeout awaiting response headers");
}

Error HeadersTooLarge(std::size_t budget) {
  // With a budget of 1 << 20 the message says 1048576 bytes.
  return Error(ErrorKind::kTooLarge,
               fmt::format("net/http: server response headers exceeded {} bytes; aborted", budget));
}

Error BodyTooLarge(std::size_t cap) {
  return Error(ErrorKind::kTooLarge, fmt::format("http: response body larger than {} bytes", cap));
}

Error TooManyInterimAnswers() {
  return Error(ErrorKind::kTooLarge, "net/http: too many 1xx informational responses");
}

}  // namespace platform::transport::internal::wire
