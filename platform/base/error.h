#pragma once

#include <expected>
#include <string>
#include <utility>

namespace platform {

// A failure carried as a value. Its text is what a caller shows, or embeds in a
// message of its own.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& Text() const { return message_; }
  bool operator==(const Error&) const = default;

 private:
  std::string message_;
};

template <class T>
using Result = std::expected<T, Error>;

// The result of an operation that yields nothing but may fail.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

}  // namespace platform
