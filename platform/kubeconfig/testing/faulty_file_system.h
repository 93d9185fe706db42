#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/kubeconfig/file_system.h"

namespace platform::kubeconfig::testing {

// The steps of FileSystem, one per operation.
enum class FileStep {
  kReadLink,
  kStat,
  kStatLink,
  kStatOpen,
  kMakeDirectory,
  kReadFile,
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
  kOpenToLock,
  kTryLock,
  kListDirectory,
  kRename,
  kRemove,
  kSyncDirectory,
};

const char* StepName(FileStep step);

// The machine's file system, except that a chosen call of a chosen step fails
// as the system would fail it (an errno, and for a write, after half the data
// went out), or that something happens just before it (another program at
// work), or that the process dies at it. Records every step taken, in order,
// with the name it was taken on.
class FaultyFileSystem final : public FileSystem {
 public:
  // The nth call (from 1) of step fails with errno `error`; every call when
  // nth is kEveryCall.
  static constexpr int kEveryCall = 0;
  void Fail(FileStep step, int error, int nth = 1) { faults_[step] = Fault{error, nth}; }
  // Runs `action` just before the nth call (from 1) of step.
  void Before(FileStep step, int nth, std::function<void()> action) {
    before_[{step, nth}] = std::move(action);
  }
  // The process kills itself (SIGKILL) at its nth step (from 1), before
  // taking it: for children that die at every point of a path in turn.
  void KillAt(int nth) { kill_at_ = nth; }

  const std::vector<FileStep>& Steps() const { return steps_; }
  // The names the steps were taken on, in the same order.
  const std::vector<std::string>& Names() const { return names_; }

  Result<std::optional<std::string>> ReadLink(const std::string& path) override;
  Result<FileInfo> Stat(const std::string& path) override;
  Result<FileInfo> StatLink(const std::string& path) override;
  Result<FileInfo> StatOpen(File& file) override;
  Status MakeDirectory(const std::string& path, mode_t mode) override;
  Result<std::string> ReadFile(const std::string& path) override;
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
  Result<File> OpenToLock(const std::string& path, bool create) override;
  Result<bool> TryLock(File& file) override;
  Result<std::vector<std::string>> ListDirectory(const std::string& dir) override;
  Status Rename(const std::string& from, const std::string& to) override;
  Status Remove(const std::string& path) override;
  Status SyncDirectory(const std::string& dir) override;

 private:
  struct Fault {
    int error = 0;
    int nth = 1;
  };
  // Records the step; returns the errno it must fail with, or 0.
  int Take(FileStep step, const std::string& name);

  FileSystem& real_ = RealFileSystem();
  std::map<FileStep, Fault> faults_;
  std::map<std::pair<FileStep, int>, std::function<void()>> before_;
  std::map<FileStep, int> calls_;
  std::vector<FileStep> steps_;
  std::vector<std::string> names_;
  int kill_at_ = 0;
};

}  // namespace platform::kubeconfig::testing
