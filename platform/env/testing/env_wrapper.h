/*
 * Passes each Env call unchanged to target_, adding no state beyond that reference. A subclass
 * overrides the calls it wants to change and reaches the next layer with the qualified
 * EnvWrapper:: form, so a call travels down the stack until some layer answers it. Results come
 * back up the same way. Calls start only from the top: a layer below that uses its own methods
 * doesn't go back through the wrappers above it.
 */
#pragma once

#include "platform/env/env.h"

namespace platform::env::testing {

// Hands every call to another Env, so that a fake replaces only what it
// fakes and fakes stack: FakeEnv's variables and time over FaultyEnv's files
// over the machine's.
class EnvWrapper : public Env {
 public:
  // Keeps a reference and owns nothing, so the target must outlive this wrapper.
  explicit EnvWrapper(Env& target) : target_(target) {}
  Env& target() const { return target_; }

  Result<std::optional<std::string>> ReadLink(const std::string& path) override {
    return target_.ReadLink(path);
  }
  Result<FileInfo> Stat(const std::string& path) override { return target_.Stat(path); }
  Result<FileInfo> StatLink(const std::string& path) override { return target_.StatLink(path); }
  Result<FileInfo> StatOpen(File& file) override { return target_.StatOpen(file); }
  Result<std::vector<DirectoryEntry>> ListDirectory(const std::string& dir) override {
    return target_.ListDirectory(dir);
  }
  Status MakeDirectory(const std::string& path, mode_t mode) override {
    return target_.MakeDirectory(path, mode);
  }
  // PosixEnv's ReadFile calls its own Read, so a subclass that overrides Read sees none of the
  // reads made inside this call.
  Result<std::string> ReadFile(const std::string& path) override { return target_.ReadFile(path); }
  Result<FoundFile> FindRegularFile(const std::string& path) override {
    return target_.FindRegularFile(path);
  }
  // The same goes for the StatOpen that PosixEnv makes within FindRegularFile and OpenFound: it
  // doesn't pass through this class.
  Result<File> OpenFound(const FoundFile& found) override { return target_.OpenFound(found); }
  Result<std::size_t> Read(File& file, std::span<char> buffer) override {
    return target_.Read(file, buffer);
  }
  Status ReadAt(File& file, off_t offset, std::span<char> buffer) override {
    return target_.ReadAt(file, offset, buffer);
  }
  Result<File> CreateUnnamed(const std::string& dir, const std::string& name) override {
    return target_.CreateUnnamed(dir, name);
  }
  // The parameter target is the path the temporary file is named after; the Env is target_.
  Result<File> CreateTemporary(const std::string& target) override {
    return target_.CreateTemporary(target);
  }
  Result<File> OpenForRewrite(const std::string& path) override {
    return target_.OpenForRewrite(path);
  }
  Status Write(File& file, std::string_view data) override { return target_.Write(file, data); }
  Status Sync(File& file) override { return target_.Sync(file); }
  Status Truncate(File& file) override { return target_.Truncate(file); }
  Status ChangeOwner(File& file, FileOwner owner) override {
    return target_.ChangeOwner(file, owner);
  }
  Status ChangeMode(File& file, mode_t mode) override { return target_.ChangeMode(file, mode); }
  Result<std::string> NameBeside(File& file, const std::string& target) override {
    return target_.NameBeside(file, target);
  }
  Result<bool> CreateSymlink(const std::string& text, const std::string& path) override {
    return target_.CreateSymlink(text, path);
  }
  Status Rename(const std::string& from, const std::string& to) override {
    return target_.Rename(from, to);
  }
  Status Remove(const std::string& path) override { return target_.Remove(path); }
  Status SyncDirectory(const std::string& dir) override { return target_.SyncDirectory(dir); }
  Result<File> OpenToLock(const std::string& path, bool create) override {
    return target_.OpenToLock(path, create);
  }
  Result<bool> TryLock(File& file) override { return target_.TryLock(file); }
  std::optional<std::string> LookupEnv(const std::string& name) override {
    return target_.LookupEnv(name);
  }
  WallClock::time_point WallTime() override { return target_.WallTime(); }
  SteadyClock::time_point SteadyTime() override { return target_.SteadyTime(); }
  // A subclass that replaces the sleep has to move the clocks with it, as FakeEnv does, or a loop
  // waiting for a deadline would see little time pass.
  void SleepFor(std::chrono::nanoseconds duration) override { target_.SleepFor(duration); }

 private:
  Env& target_;
};

}  // namespace platform::env::testing
