#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace platform::flag {

// How a call to Parse ended. The caller decides the exit status: a help request
// is a normal end (0), an error is a usage error (2).
enum class ParseStatus { kOk, kHelpRequested, kError };

struct [[nodiscard]] ParseResult {
  ParseStatus status = ParseStatus::kOk;
  std::string message;  // The error's text; empty unless status is kError.

  bool Ok() const { return status == ParseStatus::kOk; }
};

// A set of named flags parsed from a command line, with the behaviour users of
// Go programs expect: "-name" or "--name", "name=value", text values in the next
// argument, "-h"/"-help" as a help request, and parsing that stops at the first
// argument that is not a flag.
class FlagSet {
 public:
  // name appears in the default usage text ("Usage of <name>:").
  explicit FlagSet(std::string name = "");
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Define a flag and return where its value lives for the life of the set.
  // Defining a name twice is a programming error and aborts.
  std::string* String(const std::string& name, std::string default_value, std::string usage);
  bool* Bool(const std::string& name, bool default_value, std::string usage);

  // Parse the arguments after the program name. On an error the message and a
  // line break go to Output(), then the usage function runs; on a help request
  // only the usage function runs.
  ParseResult Parse(std::vector<std::string> args);

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  bool Parsed() const { return parsed_; }

  // Replaces the function that prints the usage text on a parse error or help
  // request. An empty function restores the default text.
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }

  // Where messages and the usage text go: standard error unless replaced.
  std::FILE* Output() const { return output_ != nullptr ? output_ : stderr; }
  void SetOutput(std::FILE* output) { output_ = output; }

  // Writes every flag to Output() in alphabetical order of name, two lines each.
  void PrintDefaults() const;

 private:
  enum class Kind { kString, kBool };
  struct Flag {
    Kind kind;
    std::string usage;
    std::string text_value;
    std::string text_default;
    bool bool_value = false;
    bool bool_default = false;
  };

  Flag& Define(const std::string& name, Kind kind, std::string usage);
  // One flag from the front of the remaining arguments; false when the flags end.
  bool ParseOne(ParseResult& result);
  ParseResult Fail(std::string message);
  void CallUsage() const;
  void DefaultUsage() const;
  std::string DescribeFlag(const std::string& name, const Flag& flag) const;

  std::string name_;
  std::map<std::string, Flag> flags_;  // Ordered by name, as PrintDefaults lists them.
  std::vector<std::string> args_;
  std::function<void()> usage_;
  std::FILE* output_ = nullptr;
  bool parsed_ = false;
};

// The process-wide flag set that the command defines its flags on.
FlagSet& CommandLine();

}  // namespace platform::flag
