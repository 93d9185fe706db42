#include "platform/kubeconfig/turn_lock.h"

#include <algorithm>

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

}  // namespace

TurnLock TurnLock::Take(const std::string& path, milliseconds bound, env::Env& env) {
  const auto deadline = env.SteadyTime() + bound;
  milliseconds pause(1);
  bool waited = false;
  for (;;) {
    auto file = env.OpenToLock(path, true);
    if (!file) return TurnLock(env, Outcome::kNotTaken, std::nullopt);
    auto locked = env.TryLock(*file);
    if (!locked) return TurnLock(env, Outcome::kNotTaken, std::nullopt);
    if (*locked && StillAt(*file, path, env)) {
      return TurnLock(env, waited ? Outcome::kTakenAfterWaiting : Outcome::kTaken,
                      std::move(*file));
    }
    waited = true;
    if (env.SteadyTime() >= deadline) return TurnLock(env, Outcome::kNotTaken, std::nullopt);
    if (*locked) continue;  // the turn just ended: try the file now at path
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
