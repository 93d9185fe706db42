#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace test_support {

// One change to the child's environment: a value to set, or nullopt to unset.
using EnvChange = std::pair<std::string, std::optional<std::string>>;

struct ProcessOptions {
  std::vector<EnvChange> env;  // applied on top of this process's environment
  std::string stdin_data;      // written to the child's stdin, which is then closed
  std::chrono::milliseconds timeout{60'000};
};

struct ProcessResult {
  int exit_code = -1;  // -1 when the child did not exit normally
  int signal = 0;      // the signal that ended the child, if one did
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs argv (argv[0] looked up on this process's PATH) in a process group of its
// own and captures stdout/stderr. On timeout the whole group is killed, which
// also ends any helper the child started (kubectl -> plugin). An error means the
// child could not be started.
platform::Result<ProcessResult> RunProcess(const std::vector<std::string>& argv,
                                           const ProcessOptions& options = {});

// "exit 3", "signal 9", "timed out": for assertion messages.
std::string Describe(const ProcessResult& result);

// A child of this process that runs `work`, which stops the child in the
// middle of what it holds by calling StopHere(), as a process suspended with
// Ctrl-Z (or by a debugger) stops. The constructor returns once the child has
// stopped or ended; Continue() lets it go on and waits for it to end; the
// destructor kills a child still there.
class StoppedChild {
 public:
  explicit StoppedChild(const std::function<void()>& work);
  StoppedChild(const StoppedChild&) = delete;
  StoppedChild& operator=(const StoppedChild&) = delete;
  ~StoppedChild();

  int pid() const { return pid_; }
  // True when the child stopped (false when it ended without stopping).
  bool stopped() const { return stopped_; }
  // SIGCONT, then waits for the child to end: its exit status, or -1 when a
  // signal ended it.
  int Continue();

 private:
  int pid_ = -1;
  bool stopped_ = false;
};

// Stops the calling process (SIGSTOP) until something continues it.
void StopHere();

}  // namespace test_support
