#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/kubeconfig/file_system.h"

namespace platform::kubeconfig {

// A turn that processes take one after another: an advisory lock (flock) on a
// file of its own, which the kernel lets go of when its holder dies. The file
// is removed when the turn ends, so that a normal run leaves nothing behind;
// one killed during its turn leaves the file, unlocked, for the next holder
// to use and remove.
class [[nodiscard]] TurnLock {
 public:
  enum class Outcome {
    kTaken,              // at once
    kTakenAfterWaiting,  // once another process had ended its turn
    kNotTaken,           // no turn to be had: the file cannot be made or
                         // locked (a read-only directory, ENOLCK), or the
                         // wait ran out
  };

  // Waits at most `bound` for the turn at path.
  static TurnLock Take(const std::string& path, std::chrono::milliseconds bound,
                       FileSystem& fs = RealFileSystem());

  TurnLock(TurnLock&& other) noexcept
      : fs_(other.fs_), outcome_(other.outcome_), file_(std::exchange(other.file_, std::nullopt)) {}
  TurnLock& operator=(TurnLock&&) = delete;
  ~TurnLock() { Release(); }

  Outcome outcome() const { return outcome_; }
  bool Held() const { return file_.has_value(); }
  // Ends the turn: removes the file, then unlocks it. Idempotent.
  void Release();

 private:
  TurnLock(FileSystem& fs, Outcome outcome, std::optional<File> file)
      : fs_(&fs), outcome_(outcome), file_(std::move(file)) {}

  FileSystem* fs_;
  Outcome outcome_;
  std::optional<File> file_;
};

}  // namespace platform::kubeconfig
