/*
 * Tests RunProcess on small shell scripts: data through all three standard streams, the merged
 * environment, the kill at the deadline, and how signals and failed starts are reported.
 */
#include "tests/support/process.h"

#include <gtest/gtest.h>

namespace test_support {
namespace {

// A failed start is recorded as a test failure and gives a default result, so the caller's checks
// still run.
ProcessResult RunOk(const std::vector<std::string>& argv, ProcessOptions options = {}) {
  auto run = RunProcess(argv, options);
  EXPECT_TRUE(run) << run.error().Text();
  return run ? *run : ProcessResult{};
}

TEST(RunProcessTest, CapturesOutputStatusAndStdin) {
  ProcessOptions options;
  options.stdin_data = std::string(200'000, 'x');  // more than a pipe buffer holds
  auto run = RunOk({"sh", "-c", "wc -c; echo oops >&2; exit 3"}, options);
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_EQ(run.out, "200000\n");
  EXPECT_EQ(run.err, "oops\n");
  EXPECT_FALSE(run.timed_out);
}

TEST(RunProcessTest, AppliesEnvironmentChanges) {
  // Set in this process first, so that the child would inherit it. The shell's "-unset" default
  // applies only to a variable that is absent, not to an empty one.
  setenv("VELTRA_PROCESS_TEST_GONE", "still here", 1);
  ProcessOptions options;
  options.env = {{"VELTRA_PROCESS_TEST_SET", "a=b c"}, {"VELTRA_PROCESS_TEST_GONE", std::nullopt}};
  auto run = RunOk(
      {"sh", "-c", "echo \"$VELTRA_PROCESS_TEST_SET|${VELTRA_PROCESS_TEST_GONE-unset}\""}, options);
  EXPECT_EQ(run.out, "a=b c|unset\n");
}

// A child (and the helper it started) that hangs is killed, not waited for.
TEST(RunProcessTest, TimeoutKillsTheChildsProcessGroup) {
  ProcessOptions options;
  options.timeout = std::chrono::milliseconds(300);
  // The shell's wait lasts as long as the 30 s sleep, so only the 300 ms deadline can end the run
  // early.
  auto run = RunOk({"sh", "-c", "sleep 30 & echo started; wait"}, options);
  EXPECT_TRUE(run.timed_out);
  EXPECT_EQ(run.out, "started\n");
  EXPECT_EQ(Describe(run), "timed out");
}

TEST(RunProcessTest, ReportsSignalsAndUnknownPrograms) {
  auto killed = RunOk({"sh", "-c", "kill -TERM $$"});
  EXPECT_EQ(killed.signal, SIGTERM);
  EXPECT_EQ(Describe(killed), "signal 15");
  EXPECT_FALSE(RunProcess({"veltra-no-such-program"}));
}

}  // namespace
}  // namespace test_support
