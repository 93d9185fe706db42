#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "platform/env/env.h"

namespace platform::kubeconfig {

// A turn that processes take one after another: an advisory lock (flock) on a
// file of its own, which the kernel lets go of when its holder dies. The
// holder writes its record (lock_holder.h) into the file, so that a waiter
// can tell a holder that is stopped, which may never let go, from one at
// work. The file is removed when the turn ends, so that a normal run leaves
// nothing behind; one killed during its turn leaves the file, unlocked, for
// the next holder to use and remove.
//
// A turn is a courtesy: nobody waits for it longer than its bound, nor for a
// stopped holder, nor once the caller says that waiting is pointless.
class [[nodiscard]] TurnLock {
 public:
  enum class Outcome {
    kTaken,              // at once
    kTakenAfterWaiting,  // once another process had ended its turn
    kNotTaken,           // no turn to be had: the file cannot be made or
                         // locked (a read-only directory, ENOLCK), or the
                         // wait ran out
    kSkipped,            // the holder is stopped, or `give_up` said so: not waited for
  };

  // Waits at most `bound`, on env's clock, for the turn at path; `give_up`,
  // when given, is asked before each pause.
  static TurnLock Take(const std::string& path, std::chrono::milliseconds bound, env::Env& env,
                       const std::function<bool()>& give_up = {});

  TurnLock(TurnLock&& other) noexcept
      : env_(other.env_),
        outcome_(other.outcome_),
        file_(std::exchange(other.file_, std::nullopt)) {}
  TurnLock& operator=(TurnLock&&) = delete;
  ~TurnLock() { Release(); }

  Outcome outcome() const { return outcome_; }
  bool Held() const { return file_.has_value(); }
  // Ends the turn: removes the file, then unlocks it. Idempotent.
  void Release();

 private:
  TurnLock(env::Env& env, Outcome outcome, std::optional<env::File> file)
      : env_(&env), outcome_(outcome), file_(std::move(file)) {}

  env::Env* env_;
  Outcome outcome_;
  std::optional<env::File> file_;
};

}  // namespace platform::kubeconfig
