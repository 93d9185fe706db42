#include "platform/log/log.h"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "platform/env/env.h"

namespace platform::log {

namespace {

// The logger serves the whole process, whoever logs, so it reads the
// process's own environment and clock.
int VerbosityFromEnvironment() {
  const auto text = env::Env::Default().LookupEnv("VELTRA_LOG_V");
  if (!text) return 0;
  int level = 0;
  const char* end = text->data() + text->size();
  auto [rest, error] = std::from_chars(text->data(), end, level);
  // Anything but a whole integer is ignored rather than half understood.
  if (error != std::errc() || rest != end) return 0;
  return level;
}

std::atomic<int>& VerbosityLevel() {
  static std::atomic<int> level{VerbosityFromEnvironment()};
  return level;
}

struct Sink {
  std::mutex mutex;
  std::FILE* output = stderr;  // Guarded by mutex.
};

Sink& TheSink() {
  // Never destroyed: threads may still log while the process exits.
  static Sink* sink = new Sink();
  return *sink;
}

char SeverityLetter(Severity severity) {
  switch (severity) {
    case Severity::kInfo:
      return 'I';
    case Severity::kWarning:
      return 'W';
    case Severity::kError:
      return 'E';
    case Severity::kFatal:
      return 'F';
  }
  return '?';
}

std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string LineFor(Severity severity, const std::source_location& where,
                    std::string_view message) {
  return internal::FormatLine(severity, env::Env::Default().WallTime(), gettid(), where.file_name(),
                              where.line(), message);
}

}  // namespace

void SetVerbosity(int level) { VerbosityLevel().store(level, std::memory_order_relaxed); }

int Verbosity() { return VerbosityLevel().load(std::memory_order_relaxed); }

bool V(int level) { return Verbosity() >= level; }

std::FILE* SetOutput(std::FILE* output) {
  Sink& sink = TheSink();
  std::lock_guard lock(sink.mutex);
  return std::exchange(sink.output, output);
}

void Write(Severity severity, const std::source_location& where, std::string_view message) {
  std::string line = LineFor(severity, where, message);
  Sink& sink = TheSink();
  std::lock_guard lock(sink.mutex);
  std::fwrite(line.data(), 1, line.size(), sink.output);
  std::fflush(sink.output);
}

void WriteFatal(const std::source_location& where, std::string_view message) {
  Write(Severity::kFatal, where, message);
  // Flush what the program printed so far, but run no destructors: other
  // threads may be using the objects they would tear down.
  std::fflush(nullptr);
  std::_Exit(255);
}

namespace internal {

std::string FormatLine(Severity severity, std::chrono::system_clock::time_point now, long thread_id,
                       std::string_view file, unsigned line, std::string_view message) {
  using std::chrono::duration_cast;
  using std::chrono::microseconds;
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  const auto micros =
      duration_cast<microseconds>(now - std::chrono::system_clock::from_time_t(seconds)).count();
  std::string text =
      fmt::format("{}{:02}{:02} {:02}:{:02}:{:02}.{:06} {:7} {}:{}] {}", SeverityLetter(severity),
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  micros, thread_id, BaseName(file), line, message);
  if (message.empty() || message.back() != '\n') text += '\n';
  return text;
}

}  // namespace internal

}  // namespace platform::log
