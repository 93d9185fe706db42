#include "platform/kubeconfig/turn_lock.h"

#include <algorithm>
#include <thread>

namespace platform::kubeconfig {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Whether the locked file is still the one at path: the holder before us
// removes it as it ends its turn, and a lock on a removed file is no turn.
bool StillAt(File& file, const std::string& path, FileSystem& fs) {
  auto open = fs.StatOpen(file);
  auto named = fs.StatLink(path);
  return open && named && open->device == named->device && open->inode == named->inode;
}

}  // namespace

TurnLock TurnLock::Take(const std::string& path, milliseconds bound, FileSystem& fs) {
  const auto deadline = Clock::now() + bound;
  milliseconds pause(1);
  bool waited = false;
  for (;;) {
    auto file = fs.OpenToLock(path, true);
    if (!file) return TurnLock(fs, Outcome::kNotTaken, std::nullopt);
    auto locked = fs.TryLock(*file);
    if (!locked) return TurnLock(fs, Outcome::kNotTaken, std::nullopt);
    if (*locked && StillAt(*file, path, fs)) {
      return TurnLock(fs, waited ? Outcome::kTakenAfterWaiting : Outcome::kTaken, std::move(*file));
    }
    waited = true;
    if (Clock::now() >= deadline) return TurnLock(fs, Outcome::kNotTaken, std::nullopt);
    if (*locked) continue;  // the turn just ended: try the file now at path
    std::this_thread::sleep_for(pause);
    pause = std::min(milliseconds(20), pause * 2);
  }
}

void TurnLock::Release() {
  if (!file_) return;
  // Removed while still locked, so that no process can lock this file and
  // take it for the turn after we let go.
  (void)fs_->Remove(file_->name);
  file_.reset();
}

}  // namespace platform::kubeconfig
