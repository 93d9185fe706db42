/*
 * Runs child processes for tests in two ways. RunProcess starts another program: it makes three
 * pipes, Spawn starts the child as leader of its own process group, Pump feeds stdin and collects
 * output in one poll loop, and Reap collects the exit status. One deadline covers both Pump and
 * Reap, and passing it kills the whole group. StoppedChild instead forks the test process itself,
 * without exec, and follows the child through stop, continue and end with waitpid.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/base/unique_fd.h"

extern char** environ;

namespace test_support {
namespace {

using Clock = std::chrono::steady_clock;

// A pipe whose ends close themselves.
struct Pipe {
  platform::UniqueFd read;
  platform::UniqueFd write;
  Pipe() {
    int fds[2];
    // Close-on-exec keeps the original descriptors out of spawned programs; a write end left open
    // in one would hold back the EOF that Pump waits for.
    if (pipe2(fds, O_CLOEXEC) == 0) {
      read = platform::UniqueFd(fds[0]);
      write = platform::UniqueFd(fds[1]);
    }
  }
  bool Ok() const { return read.Valid(); }
};

// Splits each entry at its first '=', so "A=b=c" is the name A with the value "b=c"; entries
// without '=' are dropped. Changes apply in order, so the last one for a name wins.
std::vector<std::string> MergedEnvironment(const std::vector<EnvChange>& changes) {
  std::map<std::string, std::string> vars;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    if (eq != std::string_view::npos) vars[std::string(text.substr(0, eq))] = text.substr(eq + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> merged;
  for (const auto& [name, value] : vars) merged.push_back(name + "=" + value);
  return merged;
}

// The pointers lead into the strings' own buffers, so the vector must stay alive and unchanged
// while they are in use. The null at the end is what exec requires.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Writing to a child that closed its stdin must fail with EPIPE, not kill the
// test binary. The child gets the default action back through POSIX_SPAWN_SETSIGDEF.
void IgnoreSigpipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

platform::Result<pid_t> Spawn(const std::vector<std::string>& argv,
                              const std::vector<EnvChange>& env, Pipe& in, Pipe& out, Pipe& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptors made by dup2 do not inherit close-on-exec, so the child keeps these three and
  // loses the originals.
  posix_spawn_file_actions_adddup2(&actions, in.read.Get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out.write.Get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write.Get(), STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Group 0 means a new group whose id is the child's pid; the kill(-pid) calls below depend on
  // it.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args = argv;
  std::vector<std::string> envs = MergedEnvironment(env);
  auto arg_ptrs = CStrings(args);
  auto env_ptrs = CStrings(envs);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0].c_str(), &actions, &attr, arg_ptrs.data(), env_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself instead of setting errno.
  if (rc != 0)
    return platform::Fail(platform::ErrorKind::kOther,
                          fmt::format("cannot start {}: {}", argv[0], std::strerror(rc)));
  return pid;
}

// Moves stdin_data into the child and both output pipes into result until the
// pipes close or the deadline passes. Returns false on timeout.
bool Pump(Pipe& in, Pipe& out, Pipe& err, std::string_view stdin_data, Clock::time_point deadline,
          ProcessResult& result) {
  size_t written = 0;
  // With nothing to send, closing at once gives a child that reads stdin its EOF.
  if (stdin_data.empty()) in.write.Reset();
  // A blocking write larger than the pipe's free room could wait for a child that is itself stuck
  // on a full stdout, and neither would move again.
  if (in.write.Valid()) fcntl(in.write.Get(), F_SETFL, O_NONBLOCK);
  while (out.read.Valid() || err.read.Valid()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[3] = {
        {out.read.Get(), POLLIN, 0}, {err.read.Get(), POLLIN, 0}, {in.write.Get(), POLLOUT, 0}};
    // After EINTR the revents still hold their initial 0, so no pipe is touched and the next turn
    // recomputes the time left.
    if (poll(fds, 3, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
    Pipe* readers[2] = {&out, &err};
    std::string* sinks[2] = {&result.out, &result.err};
    for (int i = 0; i < 2; ++i) {
      // A hangup without data also sets revents; the read then returns 0 and closes that end.
      if (fds[i].revents == 0) continue;
      char buffer[8192];
      ssize_t n = ::read(readers[i]->read.Get(), buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        readers[i]->read.Reset();
      }
    }
    if (fds[2].revents != 0) {
      ssize_t n = ::write(in.write.Get(), stdin_data.data() + written, stdin_data.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      // A failed write, such as EPIPE from a child that closed its stdin, only ends the input;
      // output is still collected.
      if (n < 0 || written == stdin_data.size()) in.write.Reset();
    }
  }
  return true;
}

// Closed output pipes do not prove that the child has ended, so this looks every 5 ms until the
// deadline. The pid cannot be reused before waitpid has collected it, so the kill reaches the
// right group.
void Reap(pid_t pid, Clock::time_point deadline, ProcessResult& result) {
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      result.timed_out = true;
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A child ended by a signal keeps exit_code at -1, and one that exited keeps signal at 0.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
}

}  // namespace

platform::Result<ProcessResult> RunProcess(const std::vector<std::string>& argv,
                                           const ProcessOptions& options) {
  if (argv.empty())
    return platform::Fail(platform::ErrorKind::kInvalidInput, "RunProcess: empty command line");
  IgnoreSigpipeOnce();
  Pipe in, out, err;
  if (!in.Ok() || !out.Ok() || !err.Ok())
    return platform::Fail(platform::ErrorKind::kIO, "RunProcess: pipe failed");
  auto pid = Spawn(argv, options.env, in, out, err);
  if (!pid) return platform::Forward(pid);
  // The parent keeps only its own ends, so EOF arrives when the child is done.
  in.read.Reset();
  out.write.Reset();
  err.write.Reset();
  ProcessResult result;
  auto deadline = Clock::now() + options.timeout;
  if (!Pump(in, out, err, options.stdin_data, deadline, result)) {
    result.timed_out = true;
    kill(-*pid, SIGKILL);
  }
  Reap(*pid, deadline, result);
  return result;
}

std::string Describe(const ProcessResult& result) {
  // A run killed at its deadline normally carries signal 9 too, so the timeout is tested first.
  if (result.timed_out) return "timed out";
  if (result.signal != 0) return fmt::format("signal {}", result.signal);
  return fmt::format("exit {}", result.exit_code);
}

void StopHere() { ::raise(SIGSTOP); }

StoppedChild::StoppedChild(const std::function<void()>& work) {
  // Text still buffered at the fork would exist in both processes and could be printed twice.
  std::fflush(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    work();
    // _exit skips the stdio flush along with the exit handlers inherited from the parent, so the
    // flush is done by hand.
    std::fflush(nullptr);
    ::_exit(0);
  }
  if (pid_ < 0) return;
  int status = 0;
  // WUNTRACED makes waitpid return for a stop as well, which leaves the child unreaped and pid_
  // valid.
  while (::waitpid(pid_, &status, WUNTRACED) < 0 && errno == EINTR) {
  }
  stopped_ = WIFSTOPPED(status);
  if (!stopped_) pid_ = -1;  // ended, and reaped
}

StoppedChild::~StoppedChild() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::kill(pid_, SIGCONT);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Also returns -1 when there is no child left, so a second call does no harm. Without WUNTRACED
// the wait lasts until the child ends, even if it stops again.
int StoppedChild::Continue() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGCONT);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Keeps the destructor from signalling a pid that may by now belong to another process.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace test_support
