// Fuzzes the Go-style flag parser with the command's own flags. The input is a
// command line: arguments separated by NUL bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "platform/flag/flag.h"

namespace {

std::vector<std::string> SplitArgs(std::string_view data) {
  std::vector<std::string> args;
  size_t start = 0;
  while (start <= data.size()) {
    size_t end = data.find('\0', start);
    if (end == std::string_view::npos) end = data.size();
    args.emplace_back(data.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// A flag value can only come from the command line: a whole argument, or the
// text after the first "=" of one.
bool CameFromArgs(const std::string& value, const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == value) return true;
    size_t eq = arg.find('=');
    if (eq != std::string::npos && arg.compare(eq + 1, std::string::npos, value) == 0) return true;
  }
  return false;
}

void CheckOk(const platform::flag::FlagSet& flags, const std::vector<std::string>& args) {
  const std::vector<std::string>& rest = flags.Args();
  FUZZ_CHECK(rest.size() <= args.size());
  const size_t consumed = args.size() - rest.size();
  // What is left is the tail of the command line, untouched.
  for (size_t i = 0; i < rest.size(); ++i) FUZZ_CHECK(rest[i] == args[consumed + i]);
  if (rest.empty()) return;
  // Parsing stops at a non-flag argument or right after "--".
  const std::string& first = rest.front();
  const bool terminated = consumed > 0 && args[consumed - 1] == "--";
  FUZZ_CHECK(terminated || first.size() < 2 || first[0] != '-');
}

void CheckError(const platform::flag::ParseResult& result) {
  FUZZ_CHECK(!result.message.empty());
  const std::string_view message = result.message;
  FUZZ_CHECK(StartsWith(message, "bad flag syntax: ") ||
             StartsWith(message, "flag provided but not defined: -") ||
             StartsWith(message, "invalid boolean value ") ||
             StartsWith(message, "flag needs an argument: -"));
}

std::FILE* Sink() {
  static std::FILE* sink = std::fopen("/dev/null", "w");
  return sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the usage printer: the default one walks PrintDefaults.
  const bool default_usage = (data[0] & 1) != 0;
  std::vector<std::string> args =
      SplitArgs(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));

  platform::flag::FlagSet flags("kubectl-veltra");
  flags.SetOutput(Sink());
  if (!default_usage) flags.SetUsage([] {});
  std::string* user = flags.String("user", "", "OpenStack user name");
  std::string* project = flags.String("project", "default-project", "OpenStack project\nname");
  bool* force = flags.Bool("force", false, "overwrite the existing entries");
  bool* v = flags.Bool("v", true, "one-letter flag");

  const platform::flag::ParseResult result = flags.Parse(args);
  FUZZ_CHECK(flags.Parsed());
  switch (result.status) {
    case platform::flag::ParseStatus::kOk:
      FUZZ_CHECK(result.message.empty());
      CheckOk(flags, args);
      break;
    case platform::flag::ParseStatus::kHelpRequested:
      FUZZ_CHECK(result.message.empty());
      break;
    case platform::flag::ParseStatus::kError:
      CheckError(result);
      break;
  }
  FUZZ_CHECK(user->empty() || CameFromArgs(*user, args));
  FUZZ_CHECK(*project == "default-project" || CameFromArgs(*project, args));
  (void)force;
  (void)v;
  return 0;
}
