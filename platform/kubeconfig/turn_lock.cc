#include "platform/kubeconfig/turn_lock.h"

#include <algorithm>

#include "platform/kubeconfig/lock_holder.h"

namespace platform::kubeconfig {

namespace {

using std::chrono::milliseconds;

// Whether the locked file is still the one at path: the holder before us
// removes it as it ends its turn, and a lock on a removed file is no turn.
bool StillAt(env::File& file, const std::string& path, env::Env& env) {
  auto open = env.StatOpen(file);
  auto named = env.StatLink(path);
  return open && named && open->SameFile(*named);
}

// Puts this process's record in the turn's file (best effort: without one,
// waiters only wait longer).
void Sign(env::File& file, env::Env& env) {
  const auto self = ThisProcess(env);
  if (!self) return;
  if (env.Truncate(file)) (void)env.Write(file, EncodeHolder(*self));
}

// Whether the record in the file at path names a holder that is stopped. A
// record that names a process that is gone is stale (the lock is held, so
// someone took the turn and has not signed it yet): that holder is at work.
bool HolderStopped(const std::string& path, env::Env& env) {
  auto text = env.ReadFile(path);
  const auto holder = text ? ParseHolder(*text) : std::nullopt;
  const auto self = holder ? ThisProcess(env) : std::nullopt;
  return self && StateOf(*holder, *self, env) == HolderState::kStopped;
}

}  // namespace

TurnLock TurnLock::Take(const std::string& path, milliseconds bound, env::Env& env,
                        const std::function<bool()>& give_up) {
  const auto deadline = env.SteadyTime() + bound;
  milliseconds pause(1);
  bool waited = false;
  for (;;) {
    auto file = env.OpenToLock(path, true);
    if (!file) return TurnLock(env, Outcome::kNotTaken, std::nullopt);
    auto locked = env.TryLock(*file);
    if (!locked) return TurnLock(env, Outcome::kNotTaken, std::nullopt);
    if (*locked && StillAt(*file, path, env)) {
      Sign(*file, env);
      return TurnLock(env, waited ? Outcome::kTakenAfterWaiting : Outcome::kTaken,
                      std::move(*file));
    }
    waited = true;
    if (env.SteadyTime() >= deadline) return TurnLock(env, Outcome::kNotTaken, std::nullopt);
    if (*locked) continue;  // the turn just ended: try the file now at path
    if (HolderStopped(path, env) || (give_up && give_up())) {
      return TurnLock(env, Outcome::kSkipped, std::nullopt);
    }
    env.SleepFor(pause);
    pause = std::min(milliseconds(20), pause * 2);
  }
}

void TurnLock::Release() {
  if (!file_) return;
  // Removed while still locked, so that no process can lock this file and
  // take it for the turn after we let go.
  (void)env_->Remove(file_->name);
  file_.reset();
}

}  // namespace platform::kubeconfig
