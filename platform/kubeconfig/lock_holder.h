#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/env/env.h"

namespace platform::kubeconfig {

// Who holds one of our kubeconfig locks: enough to tell, on the holder's own
// machine, whether that process still runs. A PID alone is not: it is
// reused, it means another process in another PID namespace or after a
// reboot, and on a shared file system another machine's runs are there too.
struct LockHolder {
  std::string host;           // the machine's host name
  std::string boot_id;        // /proc/sys/kernel/random/boot_id: new at every boot
  std::string pid_namespace;  // "pid:[...]" of /proc/self/ns/pid
  long pid = 0;
  // When the process started, in clock ticks after boot (/proc/<pid>/stat
  // field 22): a reused PID has another.
  unsigned long long start_time = 0;

  bool operator==(const LockHolder&) const = default;
};

// This process, or nullopt when /proc cannot tell all of it; such a process
// still locks, but its locks are never taken as left behind.
std::optional<LockHolder> ThisProcess(env::Env& env);

// The record as it is kept in a lock: "kubectl-veltra pid=.. start=..
// pidns=.. boot=.. host=..", the host last since only it may hold a blank.
std::string EncodeHolder(const LockHolder& holder);
// nullopt for anything that is not such a record (kubectl's empty lock,
// another program's).
std::optional<LockHolder> ParseHolder(std::string_view text);

// What a holder is doing, as far as this machine can tell.
enum class HolderState {
  kRunning,  // a process of this machine that runs
  kStopped,  // suspended (Ctrl-Z, a debugger, a frozen container): it may go on later
  kGone,     // provably ended: it holds nothing any more
  kUnknown,  // cannot be told: another machine, boot or PID namespace; no /proc
};

// kGone only when the holder ran on this machine, in this boot and PID
// namespace, and its PID is gone, is a zombie, or belongs to a process that
// started at another time; kStopped when that process is in a stopped state
// (T or t); kRunning when it is in any other. Anything else is kUnknown.
HolderState StateOf(const LockHolder& holder, const LockHolder& self, env::Env& env);

}  // namespace platform::kubeconfig
