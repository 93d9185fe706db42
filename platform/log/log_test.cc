/*
 * Tests the logger at three levels: the text of one line, the lines that reach a stream put in
 * place of standard error, and the end of a process that logs a fatal message. The fixture swaps
 * in a memory stream and later puts the old output back, because output and verbosity belong to
 * the whole process and would leak into the next test. Fatal exits and the first read of the
 * environment run as death tests, in a child process.
 */
#include "platform/log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/memory_stream.h"

namespace platform::log {
namespace {

using ::testing::ExitedWithCode;

// Sends the logger's lines to a memory stream for the life of the fixture.
class LogTest : public ::testing::Test {
 protected:
  // Relies on lines_ being declared before previous_: members are built in that order, so the
  // stream exists when SetOutput takes it.
  LogTest() : previous_(SetOutput(lines_.File())) {}
  ~LogTest() override {
    // Runs before lines_ is destroyed, as a destructor's body precedes its members' destruction;
    // otherwise the logger would hold a dead stream.
    SetOutput(previous_);
    SetVerbosity(0);
  }

  std::string Text() { return lines_.Text(); }

 private:
  test_support::MemoryStream lines_;
  std::FILE* previous_;
};

TEST(FormatLineTest, WritesTheKlogHeader) {
  setenv("TZ", "UTC", 1);
  // FormatLine shows local time, so the zone is fixed; tzset makes the C library take up the
  // change, which localtime_r need not do itself.
  tzset();
  // 2026-03-04 05:06:07.000089 UTC
  const auto when =
      std::chrono::system_clock::from_time_t(1772600767) + std::chrono::microseconds(89);
  struct Case {
    const char* name;
    Severity severity;
    long thread_id;
    std::string_view file;
    std::string_view message;
    std::string want;
  };
  const Case cases[] = {
      {"info, path cut to its base name", Severity::kInfo, 4242, "/src/pkg/openstack/plugin.cc",
       "hello", "I0304 05:06:07.000089    4242 plugin.cc:17] hello\n"},
      {"warning keeps its own line break", Severity::kWarning, 7, "a.cc", "done\n",
       "W0304 05:06:07.000089       7 a.cc:17] done\n"},
      {"error with a wide thread id", Severity::kError, 123456789, "b.cc", "x",
       "E0304 05:06:07.000089 123456789 b.cc:17] x\n"},
      {"fatal, empty message", Severity::kFatal, 1, "c.cc", "",
       "F0304 05:06:07.000089       1 c.cc:17] \n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(internal::FormatLine(tc.severity, when, tc.thread_id, tc.file, 17, tc.message),
              tc.want);
  }
}

TEST_F(LogTest, EachSeverityWritesOneLineWithTheCallersPosition) {
  // The three calls below must stay on consecutive lines: output line i is expected to name
  // first_line + i.
  const unsigned first_line = __LINE__ + 1;
  Info("info {}", 1);
  Warning("warning two");
  Error("error {:>3}", 3);
  std::istringstream lines(Text());
  const char letters[] = {'I', 'W', 'E'};
  const char* messages[] = {"info 1", "warning two", "error   3"};
  std::string line;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(std::getline(lines, line));
    SCOPED_TRACE(line);
    const std::regex header(std::string(1, letters[i]) +
                            R"(\d{4} \d\d:\d\d:\d\d\.\d{6} +(\d+) log_test\.cc:(\d+)\] (.*))");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, header));
    EXPECT_EQ(match[1].str(), std::to_string(gettid()));
    EXPECT_EQ(match[2].str(), std::to_string(first_line + static_cast<unsigned>(i)));
    EXPECT_EQ(match[3].str(), messages[i]);
  }
  EXPECT_FALSE(std::getline(lines, line));
}

TEST_F(LogTest, VerbosityGatesOnlyWhatTheCallerAsks) {
  SetVerbosity(0);
  EXPECT_TRUE(V(0));
  EXPECT_FALSE(V(1));
  SetVerbosity(2);
  EXPECT_EQ(Verbosity(), 2);
  EXPECT_TRUE(V(1));
  EXPECT_TRUE(V(2));
  EXPECT_FALSE(V(3));
}

TEST_F(LogTest, ConcurrentLinesDoNotInterleave) {
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) Info("thread {} line {} {}", t, i, std::string(100, 'x'));
    });
  }
  for (auto& thread : threads) thread.join();
  std::istringstream lines(Text());
  // Takes a single thread digit, so kThreads can be at most 10. A line mixed with another fails
  // the match, a lost one fails the count of 4 * 200 = 800.
  const std::regex whole(R"(I\d{4} [0-9:.]+ +\d+ log_test\.cc:\d+\] thread \d line \d+ x{100})");
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    ASSERT_TRUE(std::regex_match(line, whole)) << line;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(LogDeathTest, FatalWritesTheLineAndExitsWith255) {
  EXPECT_EXIT(Fatal("Failed to register oidc auth plugin: {}", "taken"), ExitedWithCode(255),
              "^F[0-9]{4} [0-9:.]+ +[0-9]+ log_test\\.cc:[0-9]+\\] "
              "Failed to register oidc auth plugin: taken\n$");
}

// The fatal line comes first though it was printed second: Write flushes its stream at once, while
// the text in stdout's buffer waits for WriteFatal to flush every stream.
TEST(LogDeathTest, FatalFlushesWhatTheProgramPrintedBefore) {
  EXPECT_EXIT(
      {
        // Standard output sent where the death test looks, and left buffered.
        dup2(STDERR_FILENO, STDOUT_FILENO);
        std::fputs("printed before", stdout);
        Fatal("gone");
      },
      ExitedWithCode(255), "\\] gone\nprinted before$");
}

TEST(LogDeathTest, ReadsVerbosityFromTheEnvironmentOnce) {
  // A fresh process, so that the variable is read at the first use.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits with the level it read, or with 100 if a second call gives another. -1 arrives
  // as 255, since a status keeps eight bits; "2x" gives 0 because parsing stops before the x.
  struct Case {
    const char* value;
    int want;
  };
  for (const Case& tc : {Case{"3", 3}, Case{"-1", 255}, Case{"2x", 0}, Case{"", 0}}) {
    SCOPED_TRACE(tc.value);
    EXPECT_EXIT(
        {
          setenv("VELTRA_LOG_V", tc.value, 1);
          const int first = Verbosity();
          setenv("VELTRA_LOG_V", "9", 1);
          std::_Exit(Verbosity() == first ? first : 100);
        },
        ExitedWithCode(tc.want), "");
  }
}

}  // namespace
}  // namespace platform::log
