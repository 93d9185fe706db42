/*
 * Writes one-line notices to standard error, each stamped with local time, thread id and source
 * position; the two public functions differ only in the severity letter they pass to the shared
 * formatter.
 */
#include "platform/net/netlog.h"

#include <fmt/format.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

namespace platform::net {

namespace {

// One line in the leveled logger's layout:
// "W1216 01:51:17.123456   12345 file.cc:42] message".
void Write(char severity, std::string_view message, const char* file, int line) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  std::tm tm{};
  localtime_r(&tv.tv_sec, &tm);
  std::string_view base = file;
  if (const auto slash = base.rfind('/'); slash != std::string_view::npos) {
    base.remove_prefix(slash + 1);
  }
  // tm_mon counts from 0, hence the + 1: 16 December gives "1216".
  const std::string text = fmt::format(
      "{}{:02}{:02} {:02}:{:02}:{:02}.{:06} {:7} {}:{}] {}\n", severity, tm.tm_mon + 1, tm.tm_mday,
      tm.tm_hour, tm.tm_min, tm.tm_sec, tv.tv_usec, syscall(SYS_gettid), base, line, message);
  // One call for the whole line keeps lines from different threads from mixing.
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace

void LogInfo(std::string_view message, const char* file, int line) {
  Write('I', message, file, line);
}

void LogWarning(std::string_view message, const char* file, int line) {
  Write('W', message, file, line);
}

}  // namespace platform::net
