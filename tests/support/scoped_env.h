#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

namespace test_support {

// Sets (or unsets) an environment variable of this process for one scope; the
// old value, or its absence, comes back on destruction. Header-only, so that
// benchmarks can use it without the test libraries.
class ScopedEnv {
 public:
  // nullopt unsets.
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    Set(value);
  }
  // nullptr unsets (for tables of cases whose values may be absent).
  ScopedEnv(std::string name, const char* value)
      : ScopedEnv(std::move(name),
                  value ? std::optional<std::string>(value) : std::optional<std::string>()) {}
  ~ScopedEnv() { Set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void Set(const std::optional<std::string>& value) const {
    if (value) {
      setenv(name_.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace test_support
