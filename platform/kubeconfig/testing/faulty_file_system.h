#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/kubeconfig/file_system.h"

namespace platform::kubeconfig::testing {

// The steps of FileSystem, one per operation.
enum class FileStep {
  kReadLink,
  kStat,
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
  kRename,
  kRemove,
  kSyncDirectory,
};

const char* StepName(FileStep step);

// The machine's file system, except that a chosen call of a chosen step fails
// as the system would fail it (an errno, and for a write, after half the data
// went out). Records every step taken, in order.
class FaultyFileSystem final : public FileSystem {
 public:
  // The nth call (from 1) of step fails with errno `error`.
  void Fail(FileStep step, int error, int nth = 1) { faults_[step] = Fault{error, nth}; }
  const std::vector<FileStep>& Steps() const { return steps_; }

  Result<std::optional<std::string>> ReadLink(const std::string& path) override;
  Result<FileInfo> Stat(const std::string& path) override;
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
  Status Rename(const std::string& from, const std::string& to) override;
  Status Remove(const std::string& path) override;
  Status SyncDirectory(const std::string& dir) override;

 private:
  struct Fault {
    int error = 0;
    int nth = 1;
  };
  // Records the step; returns the errno it must fail with, or 0.
  int Take(FileStep step);

  FileSystem& real_ = RealFileSystem();
  std::map<FileStep, Fault> faults_;
  std::map<FileStep, int> calls_;
  std::vector<FileStep> steps_;
};

}  // namespace platform::kubeconfig::testing
