#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/env/testing/env_wrapper.h"

namespace platform::env::testing {

// Environment variables of its own, and time in which every wait passes at
// once; files are the target's. Stacks over FaultyEnv for both.
class FakeEnv final : public EnvWrapper {
 public:
  explicit FakeEnv(Env& target = Env::Default()) : EnvWrapper(target) {}

  // No variable is set until Set sets it: the process's own never show.
  void Set(const std::string& name, const std::string& value);
  void Unset(const std::string& name);
  std::optional<std::string> LookupEnv(const std::string& name) override;

  // Both clocks run as the target's do (so that a wait on another thread,
  // which takes real time, still reaches its deadline), moved on by every
  // sleep, which returns at once.
  WallClock::time_point WallTime() override;
  SteadyClock::time_point SteadyTime() override;
  void SleepFor(std::chrono::nanoseconds duration) override;
  // Moves both clocks on, as if that much time had passed.
  void Advance(std::chrono::nanoseconds duration);
  // All the sleeps asked for so far, in all.
  std::chrono::nanoseconds Slept() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> variables_;  // Guarded by mu_.
  std::chrono::nanoseconds ahead_{0};             // Guarded by mu_.
  std::chrono::nanoseconds slept_{0};             // Guarded by mu_.
};

}  // namespace platform::env::testing
