#pragma once

#include <expected>
#include <string>
#include <utility>

namespace platform {

// What kind of failure an Error is. Code decides on the kind, never on the
// text: texts are for people and may be worded differently over time.
enum class ErrorKind {
  kOther,            // no kind a caller decides on
  kNotFound,         // a file, entry or name that does not exist
  kPermission,       // the system refused access
  kUnauthenticated,  // a peer did not accept the credentials it was given
  kInvalidInput,     // input that does not parse or breaks a rule
  kNetwork,          // name lookup, connect, read or write on a connection
  kTLS,              // handshake or certificate verification
  kProtocol,         // a peer that does not speak the protocol it should
  kTimeout,          // a time limit ran out
  kBusy,             // held by another program that is not at work on it (left behind, stopped)
  kTooLarge,         // a size limit was reached
  kIO,               // a local file operation failed
};

// A failure carried as a value. Its text is what a caller shows, or embeds in a
// message of its own; its kind is what a caller decides on, so every Error is
// made with one.
class [[nodiscard]] Error {
 public:
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  const std::string& Text() const { return message_; }
  ErrorKind Kind() const { return kind_; }
  bool Is(ErrorKind kind) const { return kind_ == kind; }
  // The same kind with another text, for a caller that words the failure in
  // its own terms.
  Error Rewrite(std::string message) const { return Error(kind_, std::move(message)); }
  bool operator==(const Error&) const = default;

 private:
  ErrorKind kind_;
  std::string message_;
};

// A value or an Error. Dropping one unread is a compile error: a failure that
// nobody looks at is a failure reported as success.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& other) : std::expected<T, Error>(other) {}
  Result(std::expected<T, Error>&& other) : std::expected<T, Error>(std::move(other)) {}
};

// The result of an operation that yields nothing but may fail.
using Status = Result<void>;

// A new failure, for `return Fail(ErrorKind::kNotFound, "...");`.
[[nodiscard]] inline std::unexpected<Error> Fail(ErrorKind kind, std::string message) {
  return std::unexpected(Error(kind, std::move(message)));
}

// Passes a failure up unchanged: `if (!r) return Forward(r);`.
template <class T>
[[nodiscard]] std::unexpected<Error> Forward(const std::expected<T, Error>& failed) {
  return std::unexpected(failed.error());
}

}  // namespace platform
