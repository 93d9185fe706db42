#include "platform/kubeconfig/lock.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <variant>

#include "platform/kubeconfig/file.h"
#include "platform/kubeconfig/lock_holder.h"

namespace platform::kubeconfig {

namespace {

using std::chrono::milliseconds;

constexpr std::string_view kLockSuffix = ".lock";
// Written when /proc cannot describe this process: such a lock is never
// taken for one whose holder ended, only for one left behind by its age.
constexpr std::string_view kUnknownHolder = "kubectl-veltra";

// The locks this process holds, so that none of its threads ever waits on a
// lock file that the process itself made: the same thread takes it again at
// once, another thread waits on `released`.
class HeldLocks {
 public:
  static HeldLocks& Process() {
    static HeldLocks held;
    return held;
  }

  enum class Owner { kNobody, kThisThread, kOtherThread };

  // What the process holds under key; the link it made, or the file it
  // flocked, is undone when the last share ends.
  struct Holding {
    std::thread::id thread;
    int shares = 0;
    std::string link;                // a lock file we made
    std::optional<env::File> flock;  // a file we locked in its place
  };

  std::mutex mu;
  std::condition_variable released;

  Owner OwnerOf(const std::string& key) const {  // Requires mu.
    const auto it = held_.find(key);
    if (it == held_.end()) return Owner::kNobody;
    return it->second.thread == std::this_thread::get_id() ? Owner::kThisThread
                                                           : Owner::kOtherThread;
  }
  bool Empty() const { return held_.empty(); }  // Requires mu.

  // Requires mu.
  void AddShare(const std::string& key) { ++held_.at(key).shares; }
  void Add(const std::string& key, Holding holding) {
    holding.thread = std::this_thread::get_id();
    holding.shares = 1;
    held_.emplace(key, std::move(holding));
  }

  // Ends one share of key; with the last, removes the lock file or unlocks
  // the file. Requires mu.
  void Drop(const std::string& key, env::Env& env) {
    const auto it = held_.find(key);
    if (it == held_.end() || --it->second.shares > 0) return;
    // Best effort: a lock that cannot be removed is the next run's to clean.
    if (!it->second.link.empty()) (void)env.Remove(it->second.link);
    held_.erase(it);
  }

 private:
  std::map<std::string, Holding> held_;  // Guarded by mu.
};

// Pauses that start short (kubectl's locks last milliseconds) and grow, with
// some jitter so that waiting processes do not retry in step.
class Backoff {
 public:
  Backoff(milliseconds most, env::Env& env)
      : most_(most),
        random_(static_cast<unsigned>(getpid()) ^
                static_cast<unsigned>(env.SteadyTime().time_since_epoch().count())) {}
  milliseconds Next() {
    std::uniform_int_distribution<long> spread(current_.count() / 2, current_.count());
    const milliseconds pause(std::max(1L, spread(random_)));
    current_ = std::min(most_, current_ * 2);
    return pause;
  }

 private:
  milliseconds current_{2};
  milliseconds most_;
  std::minstd_rand random_;
};

std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The name our in-process record keeps a lock under: its directory by device
// and inode, so that two spellings of one directory (a link, "..") are one,
// and the lock's own name.
std::string LockKey(const std::string& lock, env::Env& env) {
  auto dir = env.Stat(DirName(lock));
  if (!dir) return "path:" + lock;
  return fmt::format("{}:{}/{}", dir->device, dir->inode, BaseName(lock));
}

// Removes a lock of ours whose holder is gone, and the temporary file that
// holder may have been killed with, between naming and renaming it. Two runs
// that find the lock at once must not remove each other's fresh lock in its
// place, so the removal runs under a guard, an flock on the lock's directory,
// and only if the lock still holds the same record (a record names one
// process, which is dead).
bool RemoveUnderGuard(const std::string& lock, const std::string& record, long pid, env::Env& env) {
  auto guard = env.OpenToLock(DirName(lock), false);
  if (!guard) return false;
  auto locked = env.TryLock(*guard);
  if (!locked || !*locked) return false;
  auto now = env.ReadLink(lock);
  if (!now) return false;
  if (!*now) return !env.StatLink(lock).has_value();  // gone already, or not ours
  if (**now != record) return false;
  auto removed = env.Remove(lock);
  if (!removed && !removed.error().Is(ErrorKind::kNotFound)) return false;
  RemoveTemporariesOf(lock.substr(0, lock.size() - kLockSuffix.size()), pid, env);
  return true;
}

// What stands at a lock's name, as far as this process can tell.
struct Standing {
  enum class Use {
    kNone,        // no lock
    kAtWork,      // a writer may be at work: wait for it
    kGone,        // ours, left by a run that provably ended: removable
    kStopped,     // ours, held by a run that is stopped: skipped, never removed
    kLeftBehind,  // older than any write takes: skipped, never removed
  };
  Use use = Use::kNone;
  std::chrono::nanoseconds age{0};
  std::string record;  // a lock of ours: the holder's record
  long pid = 0;        // and its PID
};

// Looks at the lock at path without changing anything. A lock of ours says
// whose it is, and while that process runs on this machine it is at work,
// however long it takes. Any other lock (kubectl's, another machine's, one
// whose holder cannot be told) that has stood longer than timing.left_behind
// is no write at work: those take milliseconds. The lock is looked at twice,
// around reading its record, and counts as at work unless both looks saw the
// same lock: a lock removed and made anew in between is someone's fresh one.
Standing Inspect(const std::string& lock, env::Env& env, const LockTiming& timing) {
  using Use = Standing::Use;
  auto before = env.StatLink(lock);
  if (!before) return {};
  Standing standing;
  standing.use = Use::kAtWork;
  standing.age = env.WallTime().time_since_epoch() - before->modified;
  auto holder = std::optional<LockHolder>();
  if (before->is_symlink) {
    auto record = env.ReadLink(lock);
    holder = record && *record ? ParseHolder(**record) : std::nullopt;
    if (holder) standing.record = **record;
  }
  auto after = env.StatLink(lock);
  if (!after || !after->SameVersion(*before)) return standing;
  const auto self = holder ? ThisProcess(env) : std::nullopt;
  const HolderState state = self ? StateOf(*holder, *self, env) : HolderState::kUnknown;
  standing.pid = holder ? holder->pid : 0;
  switch (state) {
    case HolderState::kGone:
      standing.use = Use::kGone;
      return standing;
    case HolderState::kStopped:
      standing.use = Use::kStopped;
      return standing;
    case HolderState::kRunning:
      return standing;
    case HolderState::kUnknown:
      break;
  }
  if (standing.age >= timing.left_behind) standing.use = Use::kLeftBehind;
  return standing;
}

// What stood in the way of a set: a lock file, or the file itself where its
// directory takes no lock files; perhaps held by another thread of ours, or
// a lock that nobody is using.
struct Busy {
  std::string path;
  bool flocked_file = false;
  bool in_process = false;
  std::optional<Standing> idle;  // a lock left behind or held by a stopped run
};

std::string Seconds(milliseconds wait) {
  return fmt::format("{:g} s", static_cast<double>(wait.count()) / 1000.0);
}

// An age as a person reads it: "42 s", "5 min 3 s", "2 h 10 min", "3 d 4 h".
std::string Age(std::chrono::nanoseconds age) {
  using namespace std::chrono;
  const long s = std::max(0L, static_cast<long>(duration_cast<seconds>(age).count()));
  if (s < 60) return fmt::format("{} s", s);
  if (s < 3600) return fmt::format("{} min {} s", s / 60, s % 60);
  if (s < 86400) return fmt::format("{} h {} min", s / 3600, s % 3600 / 60);
  return fmt::format("{} d {} h", s / 86400, s % 86400 / 3600);
}

// The kubeconfig's lock messages, all in one place.
Error BusyError(const Busy& busy, milliseconds waited) {
  if (busy.idle && busy.idle->use == Standing::Use::kStopped) {
    return Error(ErrorKind::kBusy,
                 fmt::format("could not lock the kubeconfig: {} is held by process {}, which is "
                             "stopped; let it go on (fg, or kill -CONT {}) or end it",
                             busy.path, busy.idle->pid, busy.idle->pid));
  }
  if (busy.idle) {
    return Error(ErrorKind::kBusy,
                 fmt::format("could not lock the kubeconfig: {} has been in place for {}; remove "
                             "it if no kubectl is running",
                             busy.path, Age(busy.idle->age)));
  }
  if (busy.flocked_file) {
    return Error(ErrorKind::kTimeout,
                 fmt::format("could not lock the kubeconfig: {} has been locked by another "
                             "program for over {}",
                             busy.path, Seconds(waited)));
  }
  return Error(ErrorKind::kTimeout,
               fmt::format("could not lock the kubeconfig: {} has been in place for over {}; "
                           "remove it if no kubectl is running",
                           busy.path, Seconds(waited)));
}

// Removes a lock that Inspect found kGone; true when it is gone now.
bool RemoveGone(const std::string& lock, const Standing& standing, env::Env& env) {
  return RemoveUnderGuard(lock, standing.record, standing.pid, env);
}

using TryResult = Result<std::variant<std::string, Busy>>;  // a key, or what is in the way

// A directory that takes no lock files (read-only, or a file system without
// links): nobody, kubectl included, can lock there, and a write can only
// rewrite the file in place. Locks the file itself for that.
TryResult LockFileItself(const std::string& file, const std::string& key, env::Env& env,
                         HeldLocks& held) {
  HeldLocks::Holding holding;
  const auto target = ResolveLinks(file, env);
  if (auto opened = env.OpenToLock(target ? *target : file, false)) {
    auto locked = env.TryLock(*opened);
    if (locked && !*locked) return Busy{opened->name, true, false, std::nullopt};
    // No flock to be had (ENOLCK): the write goes ahead without.
    if (locked) holding.flock = std::move(*opened);
  }
  held.Add(key, std::move(holding));
  return key;
}

// Takes the lock of one file, or says who holds it. Requires held.mu.
TryResult TryOne(const std::string& file, const std::string& record, env::Env& env,
                 const LockTiming& timing, HeldLocks& held) {
  const std::string lock = file + std::string(kLockSuffix);
  auto made_dir = MakeDirectories(DirName(lock), env);
  if (!made_dir && !made_dir.error().Is(ErrorKind::kPermission)) return Forward(made_dir);
  const std::string key = LockKey(lock, env);
  switch (held.OwnerOf(key)) {
    case HeldLocks::Owner::kThisThread:
      held.AddShare(key);
      return key;
    case HeldLocks::Owner::kOtherThread:
      return Busy{lock, false, true, std::nullopt};
    case HeldLocks::Owner::kNobody:
      break;
  }
  if (!made_dir) return LockFileItself(file, key, env, held);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto made = env.CreateSymlink(record, lock);
    if (!made) {
      if (made.error().Is(ErrorKind::kPermission)) return LockFileItself(file, key, env, held);
      return Forward(made);
    }
    if (*made) {
      HeldLocks::Holding holding;
      holding.link = lock;
      held.Add(key, std::move(holding));
      return key;
    }
    const Standing standing = Inspect(lock, env, timing);
    switch (standing.use) {
      case Standing::Use::kNone:
        continue;  // let go of just now: try again
      case Standing::Use::kGone:
        if (RemoveGone(lock, standing, env)) continue;
        break;
      case Standing::Use::kStopped:
      case Standing::Use::kLeftBehind:
        return Busy{lock, false, false, standing};
      case Standing::Use::kAtWork:
        break;
    }
    break;
  }
  return Busy{lock, false, false, std::nullopt};
}

// One try at the whole set. Requires held.mu.
Result<std::optional<Busy>> TryAll(const std::vector<std::string>& files, const std::string& record,
                                   env::Env& env, const LockTiming& timing, HeldLocks& held,
                                   std::vector<std::string>& keys) {
  for (const std::string& file : files) {
    auto one = TryOne(file, record, env, timing, held);
    if (!one || std::holds_alternative<Busy>(*one)) {
      for (auto key = keys.rbegin(); key != keys.rend(); ++key) held.Drop(*key, env);
      keys.clear();
      if (!one) return Forward(one);
      return std::get<Busy>(*one);
    }
    keys.push_back(std::get<std::string>(*one));
  }
  return std::nullopt;
}

// Whether a writer may be at work on path: its lock exists and is neither
// this thread's nor old enough to have been left behind.
bool WriterAtWork(const std::string& path, env::Env& env, const LockTiming& timing) {
  const std::string lock = path + std::string(kLockSuffix);
  auto& held = HeldLocks::Process();
  {
    std::lock_guard guard(held.mu);
    if (!held.Empty()) {
      switch (held.OwnerOf(LockKey(lock, env))) {
        case HeldLocks::Owner::kThisThread:
          return false;
        case HeldLocks::Owner::kOtherThread:
          return true;
        case HeldLocks::Owner::kNobody:
          break;
      }
    }
  }
  const Standing standing = Inspect(lock, env, timing);
  if (standing.use == Standing::Use::kGone) (void)RemoveGone(lock, standing, env);
  return standing.use == Standing::Use::kAtWork;
}

}  // namespace

void LockSet::Release() {
  if (keys_.empty()) return;
  auto& held = HeldLocks::Process();
  {
    std::lock_guard guard(held.mu);
    for (auto key = keys_.rbegin(); key != keys_.rend(); ++key) held.Drop(*key, *env_);
    keys_.clear();
  }
  held.released.notify_all();
}

Result<LockSet> LockForWrite(std::vector<std::string> files, env::Env& env,
                             const LockTiming& timing,
                             const std::function<void()>& before_waiting) {
  std::erase(files, std::string());
  std::ranges::sort(files);
  files.erase(std::unique(files.begin(), files.end()), files.end());
  const auto self = ThisProcess(env);
  const std::string record = self ? EncodeHolder(*self) : std::string(kUnknownHolder);

  auto& held = HeldLocks::Process();
  std::unique_lock guard(held.mu);
  const auto deadline = env.SteadyTime() + timing.write_wait;
  Backoff backoff(milliseconds(50), env);
  for (bool waited = false;; waited = true) {
    std::vector<std::string> keys;
    auto busy = TryAll(files, record, env, timing, held, keys);
    if (!busy) return Forward(busy);
    if (!*busy) return LockSet(env, std::move(keys));
    // Nobody will let go of a lock that nobody uses: no wait for it.
    if ((*busy)->idle || env.SteadyTime() >= deadline) {
      return std::unexpected(BusyError(**busy, timing.write_wait));
    }
    if (!waited && before_waiting) {
      guard.unlock();
      before_waiting();
      guard.lock();
    }
    if ((*busy)->in_process) {
      // Woken as soon as the thread that holds it lets go.
      held.released.wait_for(guard, backoff.Next());
    } else {
      guard.unlock();
      env.SleepFor(backoff.Next());
      guard.lock();
    }
  }
}

std::optional<Error> LockNobodyUses(const std::vector<std::string>& files, env::Env& env,
                                    const LockTiming& timing) {
  auto& held = HeldLocks::Process();
  for (const std::string& file : files) {
    if (file.empty()) continue;
    const std::string lock = file + std::string(kLockSuffix);
    {
      std::lock_guard guard(held.mu);
      if (!held.Empty() && held.OwnerOf(LockKey(lock, env)) != HeldLocks::Owner::kNobody) continue;
    }
    const Standing standing = Inspect(lock, env, timing);
    if (standing.use == Standing::Use::kStopped || standing.use == Standing::Use::kLeftBehind) {
      return BusyError(Busy{lock, false, false, standing}, timing.write_wait);
    }
  }
  return std::nullopt;
}

Result<std::string> ReadSettled(const std::string& path, env::Env& env, const LockTiming& timing) {
  const auto start = env.SteadyTime();
  Backoff backoff(milliseconds(20), env);
  for (;;) {
    const auto waited = env.SteadyTime() - start;
    const bool patient = waited < timing.read_wait;
    if (patient && WriterAtWork(path, env, timing)) {
      env.SleepFor(backoff.Next());
      continue;
    }
    auto before = env.Stat(path);
    auto data = env.ReadFile(path);
    if (!data) return data;
    auto after = env.Stat(path);
    const bool still = before && after && before->SameVersion(*after) &&
                       static_cast<off_t>(data->size()) == after->size;
    if (still && (!patient || !WriterAtWork(path, env, timing))) return data;
    if (!still && waited >= 2 * timing.read_wait) {
      return Fail(ErrorKind::kTimeout,
                  fmt::format("{} kept changing while it was read for {}", path,
                              Seconds(std::chrono::duration_cast<milliseconds>(waited))));
    }
    env.SleepFor(backoff.Next());
  }
}

}  // namespace platform::kubeconfig
