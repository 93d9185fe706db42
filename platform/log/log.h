#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

// A leveled logger writing klog-style lines to standard error:
//   Lmmdd hh:mm:ss.uuuuuu threadid file:line] message
// where L is I, W, E or F. Usage:
//   if (platform::log::V(2)) platform::log::Info("field {} is ignored", name);
//   platform::log::Fatal("cannot start: {}", err.Text());  // ends with status 255
namespace platform::log {

enum class Severity { kInfo, kWarning, kError, kFatal };

// The process-wide verbosity, 0 unless the environment variable VELTRA_LOG_V
// holds an integer (read once, at first use) or SetVerbosity changes it.
void SetVerbosity(int level);
int Verbosity();
// Whether messages meant for verbosity `level` are wanted.
bool V(int level);

// Replaces the stream lines go to (standard error by default) and returns the
// previous one. Meant for tests that capture lines.
std::FILE* SetOutput(std::FILE* output);

// A format string together with the place of the call that passed it, so that
// the logging functions can take a source location despite their variadic
// argument list.
template <class... Args>
struct FormatAt {
  template <class S>
  consteval FormatAt(const S& text, std::source_location where = std::source_location::current())
      : format(text), location(where) {}

  fmt::format_string<Args...> format;
  std::source_location location;
};

// Writes one complete line, in one write, under the logger's lock.
void Write(Severity severity, const std::source_location& where, std::string_view message);
// Writes the line, flushes every stream and ends the process with status 255.
[[noreturn]] void WriteFatal(const std::source_location& where, std::string_view message);

template <class... Args>
void Info(FormatAt<std::type_identity_t<Args>...> format, Args&&... args) {
  Write(Severity::kInfo, format.location, fmt::format(format.format, std::forward<Args>(args)...));
}

template <class... Args>
void Warning(FormatAt<std::type_identity_t<Args>...> format, Args&&... args) {
  Write(Severity::kWarning, format.location,
        fmt::format(format.format, std::forward<Args>(args)...));
}

template <class... Args>
void Error(FormatAt<std::type_identity_t<Args>...> format, Args&&... args) {
  Write(Severity::kError, format.location, fmt::format(format.format, std::forward<Args>(args)...));
}

template <class... Args>
[[noreturn]] void Fatal(FormatAt<std::type_identity_t<Args>...> format, Args&&... args) {
  WriteFatal(format.location, fmt::format(format.format, std::forward<Args>(args)...));
}

namespace internal {

// The complete line for a message, with its line break. `now` is shown in the
// local time zone.
std::string FormatLine(Severity severity, std::chrono::system_clock::time_point now, long thread_id,
                       std::string_view file, unsigned line, std::string_view message);

}  // namespace internal

}  // namespace platform::log
