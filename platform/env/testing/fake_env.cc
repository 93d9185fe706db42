/*
 * Answers variable lookups from a map and shifts the target's clocks by one offset, ahead_, which
 * SleepFor and Advance increase, with mu_ guarding all of this state.
 */
#include "platform/env/testing/fake_env.h"

namespace platform::env::testing {

void FakeEnv::Set(const std::string& name, const std::string& value) {
  std::lock_guard lock(mu_);
  variables_[name] = value;
}

void FakeEnv::Unset(const std::string& name) {
  std::lock_guard lock(mu_);
  variables_.erase(name);
}

std::optional<std::string> FakeEnv::LookupEnv(const std::string& name) {
  std::lock_guard lock(mu_);
  const auto it = variables_.find(name);
  if (it == variables_.end()) return std::nullopt;
  return it->second;
}

WallClock::time_point FakeEnv::WallTime() {
  // The target is asked before mu_ is taken, so its call doesn't run under this lock.
  const auto now = EnvWrapper::WallTime();
  std::lock_guard lock(mu_);
  return now + std::chrono::duration_cast<WallClock::duration>(ahead_);
}

SteadyClock::time_point FakeEnv::SteadyTime() {
  const auto now = EnvWrapper::SteadyTime();
  std::lock_guard lock(mu_);
  return now + std::chrono::duration_cast<SteadyClock::duration>(ahead_);
}

void FakeEnv::SleepFor(std::chrono::nanoseconds duration) {
  // Zero and negative waits change nothing, so a sleep can't turn the clocks back.
  if (duration <= duration.zero()) return;
  std::lock_guard lock(mu_);
  ahead_ += duration;
  slept_ += duration;
}

// Unlike SleepFor, leaves slept_ alone, so Slept counts only the waits that were asked for.
void FakeEnv::Advance(std::chrono::nanoseconds duration) {
  std::lock_guard lock(mu_);
  ahead_ += duration;
}

std::chrono::nanoseconds FakeEnv::Slept() const {
  std::lock_guard lock(mu_);
  return slept_;
}

}  // namespace platform::env::testing
