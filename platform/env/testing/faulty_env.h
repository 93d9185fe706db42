#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/env/testing/env_wrapper.h"

namespace platform::env::testing {

// The file operations of Env, one step each.
enum class FileStep {
  kReadLink,
  kStat,
  kStatLink,
  kStatOpen,
  kListDirectory,
  kMakeDirectory,
  kReadFile,
  kFindRegularFile,
  kOpenFound,
  kRead,
  kReadAt,
  kCreateUnnamed,
  kCreateTemporary,
  kOpenForRewrite,
  kWrite,
  kSync,
  kTruncate,
  kChangeOwner,
  kChangeMode,
  kNameBeside,
  kCreateSymlink,
  kRename,
  kRemove,
  kSyncDirectory,
  kOpenToLock,
  kTryLock,
};

const char* StepName(FileStep step);

// Files as the target Env has them, except that a chosen call of a chosen step
// fails as the system would fail it (an errno, and for a write, after half
// the data went out), or that something happens just before it (another
// program at work), or that the process dies at it. Records every step taken,
// in order, with the name it was taken on. Environment variables and time
// are the target's.
class FaultyEnv final : public EnvWrapper {
 public:
  explicit FaultyEnv(Env& target = Env::Default()) : EnvWrapper(target) {}

  // The nth call (from 1) of step fails with errno `error`, counting only the
  // calls on `name` when one is given; every such call when nth is
  // kEveryCall.
  static constexpr int kEveryCall = 0;
  void Fail(FileStep step, int error, int nth = 1, std::string name = {});
  // Runs `action` just before the nth call (from 1) of step.
  void Before(FileStep step, int nth, std::function<void()> action);
  // The process kills itself (SIGKILL) at its nth step (from 1), before
  // taking it: for children that die at every point of a path in turn.
  void KillAt(int nth);

  // The steps taken so far and the names they were taken on, in order.
  std::vector<FileStep> Steps() const;
  std::vector<std::string> Names() const;

  Result<std::optional<std::string>> ReadLink(const std::string& path) override;
  Result<FileInfo> Stat(const std::string& path) override;
  Result<FileInfo> StatLink(const std::string& path) override;
  Result<FileInfo> StatOpen(File& file) override;
  Result<std::vector<DirectoryEntry>> ListDirectory(const std::string& dir) override;
  Status MakeDirectory(const std::string& path, mode_t mode) override;
  Result<std::string> ReadFile(const std::string& path) override;
  Result<FoundFile> FindRegularFile(const std::string& path) override;
  Result<File> OpenFound(const FoundFile& found) override;
  Result<std::size_t> Read(File& file, std::span<char> buffer) override;
  Status ReadAt(File& file, off_t offset, std::span<char> buffer) override;
  Result<File> CreateUnnamed(const std::string& dir, const std::string& name) override;
  Result<File> CreateTemporary(const std::string& target) override;
  Result<File> OpenForRewrite(const std::string& path) override;
  Status Write(File& file, std::string_view data) override;
  Status Sync(File& file) override;
  Status Truncate(File& file) override;
  Status ChangeOwner(File& file, FileOwner owner) override;
  Status ChangeMode(File& file, mode_t mode) override;
  Result<std::string> NameBeside(File& file, const std::string& target) override;
  Result<bool> CreateSymlink(const std::string& text, const std::string& path) override;
  Status Rename(const std::string& from, const std::string& to) override;
  Status Remove(const std::string& path) override;
  Status SyncDirectory(const std::string& dir) override;
  Result<File> OpenToLock(const std::string& path, bool create) override;
  Result<bool> TryLock(File& file) override;

 private:
  struct Fault {
    int error = 0;
    int nth = 1;
    std::string name;  // empty: any
  };
  // Records the step and runs what comes before it; returns the errno it must
  // fail with, or 0.
  int Take(FileStep step, const std::string& name);

  mutable std::mutex mu_;
  std::map<FileStep, Fault> faults_;                                  // Guarded by mu_.
  std::map<std::pair<FileStep, int>, std::function<void()>> before_;  // Guarded by mu_.
  std::map<FileStep, int> calls_;                                     // Guarded by mu_.
  std::map<std::pair<FileStep, std::string>, int> calls_on_;          // Guarded by mu_.
  std::vector<FileStep> steps_;                                       // Guarded by mu_.
  std::vector<std::string> names_;                                    // Guarded by mu_.
  int kill_at_ = 0;                                                   // Guarded by mu_.
};

}  // namespace platform::env::testing
