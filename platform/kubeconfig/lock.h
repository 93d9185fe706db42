#pragma once

// kubectl's protocol for changing a kubeconfig, which every writer of the
// file follows so that no one's change is lost: before it writes, a writer
// makes "<file>.lock" (it must not exist yet) for every file it loads and
// writes, in sorted order; it loads the files again, writes, and removes the
// locks. kubectl gives up at once when a lock exists; we wait a little.
//
// Our locks are symbolic links whose content is a record of the holder (see
// lock_holder.h): made in one step, they exist whole or not at all, so that
// even a run killed at any moment leaves either no lock or one that says
// whose it is. A lock that a run of ours left behind, on this machine, when
// it was killed, is removed by the next run that meets it; any other lock is
// only waited for, and not even that once it is plainly not in use: held by a
// stopped run of ours, or, when its holder cannot be told (kubectl's empty
// file, another machine's record), standing for longer than any write takes.
// A write beside such a lock gives up at once.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/env/env.h"

namespace platform::kubeconfig {

// How long the waits for other writers last. kubectl holds its locks for the
// milliseconds of one reload and write, and so do our writes; the bounds
// leave room for a queue of such writers on a slow disk.
struct LockTiming {
  // A write waits at most this long for the whole set of locks, then fails.
  std::chrono::milliseconds write_wait{5000};
  // A read waits at most this long for a writer to finish, then reads
  // anyway, once the file holds still across a read.
  std::chrono::milliseconds read_wait{1000};
  // A lock whose holder cannot be told (kubectl's) that is older than this
  // is no write at work (those take milliseconds) but one left behind by a
  // writer that was killed: nobody waits for it.
  std::chrono::seconds left_behind{10};
};

// The locks a writer holds, released when the set goes away.
class [[nodiscard]] LockSet {
 public:
  LockSet(LockSet&& other) noexcept : env_(other.env_), keys_(std::exchange(other.keys_, {})) {}
  LockSet& operator=(LockSet&&) = delete;
  ~LockSet() { Release(); }

  // Removes the locks this set made (or ends its share of locks this thread
  // already held). Idempotent.
  void Release();

 private:
  friend Result<LockSet> LockForWrite(std::vector<std::string>, env::Env&, const LockTiming&,
                                      const std::function<void()>&);
  LockSet(env::Env& env, std::vector<std::string> keys) : env_(&env), keys_(std::move(keys)) {}

  env::Env* env_;
  std::vector<std::string> keys_;  // in our in-process record of held locks
};

// Takes "<file>.lock" for each of files (as given; duplicates and empty names
// dropped), in sorted byte order, making a missing directory first as kubectl
// does. All or none: when one is held by someone else, it lets go of those it
// took and tries the whole set again after a short pause, until
// timing.write_wait has passed on env's clock; then it fails
// (ErrorKind::kTimeout) naming the lock in the way. A lock that nobody uses
// (see LockNobodyUses) is not waited for: the set fails at once
// (ErrorKind::kBusy). Where no lock can be made (a read-only directory), the
// file itself is locked with flock instead, for the in-place rewrite that
// such a directory leaves. A lock that this thread already holds is taken
// again at once; one that another thread of this process holds is waited for
// here, never by polling the file. `before_waiting`, when given, runs once,
// before the first wait, so that a caller can let go of what others may be
// waiting for meanwhile.
Result<LockSet> LockForWrite(std::vector<std::string> files, env::Env& env,
                             const LockTiming& timing = {},
                             const std::function<void()>& before_waiting = {});

// The error that a write beside files would fail with at once because one of
// their locks stands but nobody uses it: a lock of ours whose holder is
// stopped, or a lock whose holder cannot be told that has stood for
// timing.left_behind (kubectl killed while it held one). Such a lock is never
// removed: only the lock of a run of ours that provably ended is. nullopt
// when there is none; locks this process holds do not count.
std::optional<Error> LockNobodyUses(const std::vector<std::string>& files, env::Env& env,
                                    const LockTiming& timing = {});

// The whole content of path, read so that a write in progress is never taken
// for the file: while "<path>.lock" exists (and is not this thread's own),
// the read waits; and the read counts only if the file kept its inode, size
// and times across it. After timing.read_wait a lock is no longer waited
// for; a file that will not hold still is an error (ErrorKind::kTimeout).
// A lock that a killed run of ours left behind is removed on the way.
Result<std::string> ReadSettled(const std::string& path, env::Env& env,
                                const LockTiming& timing = {});

}  // namespace platform::kubeconfig
