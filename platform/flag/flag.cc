#include "platform/flag/flag.h"

#include <fmt/format.h>

#include <cstdlib>
#include <optional>
#include <utility>

#include "platform/base/quote.h"

namespace platform::flag {

namespace {

// The spellings a boolean flag accepts after "=".
std::optional<bool> ParseBool(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

// Continuation lines of a usage text keep the indentation of its first line.
std::string IndentUsage(std::string_view usage) {
  std::string out;
  for (char c : usage) {
    out += c;
    if (c == '\n') out += "    \t";
  }
  return out;
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

FlagSet::Flag& FlagSet::Define(const std::string& name, Kind kind, std::string usage) {
  auto [it, inserted] =
      flags_.try_emplace(name, Flag{kind, std::move(usage), "", "", false, false});
  if (!inserted) {
    // Two definitions of one name means two parts of the program disagree about
    // the command line; there is no sane way to go on.
    fmt::print(Output(), "{} flag redefined: {}\n", name_, name);
    std::abort();
  }
  return it->second;
}

std::string* FlagSet::String(const std::string& name, std::string default_value,
                             std::string usage) {
  Flag& flag = Define(name, Kind::kString, std::move(usage));
  flag.text_default = default_value;
  flag.text_value = std::move(default_value);
  return &flag.text_value;
}

bool* FlagSet::Bool(const std::string& name, bool default_value, std::string usage) {
  Flag& flag = Define(name, Kind::kBool, std::move(usage));
  flag.bool_default = default_value;
  flag.bool_value = default_value;
  return &flag.bool_value;
}

ParseResult FlagSet::Parse(std::vector<std::string> args) {
  parsed_ = true;
  args_ = std::move(args);
  ParseResult result;
  while (ParseOne(result)) {
  }
  return result;
}

ParseResult FlagSet::Fail(std::string message) {
  fmt::print(Output(), "{}\n", message);
  CallUsage();
  return ParseResult{ParseStatus::kError, std::move(message)};
}

bool FlagSet::ParseOne(ParseResult& result) {
  if (args_.empty()) return false;
  const std::string arg = args_.front();
  if (arg.size() < 2 || arg[0] != '-') return false;
  size_t dashes = arg[1] == '-' ? 2 : 1;
  if (arg == "--") {
    args_.erase(args_.begin());
    return false;
  }
  std::string name = arg.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    result = Fail(fmt::format("bad flag syntax: {}", arg));
    return false;
  }
  args_.erase(args_.begin());

  std::optional<std::string> value;
  if (size_t eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
  }

  auto it = flags_.find(name);
  if (it == flags_.end()) {
    if (name == "help" || name == "h") {
      CallUsage();
      result = ParseResult{ParseStatus::kHelpRequested, ""};
    } else {
      result = Fail(fmt::format("flag provided but not defined: -{}", name));
    }
    return false;
  }

  Flag& flag = it->second;
  if (flag.kind == Kind::kBool) {
    // A boolean takes a value only after "=", so "-force false" leaves "false"
    // as the first argument that is not a flag.
    if (!value) {
      flag.bool_value = true;
      return true;
    }
    std::optional<bool> parsed = ParseBool(*value);
    if (!parsed) {
      result = Fail(fmt::format("invalid boolean value {} for -{}: parse error",
                                platform::Quote(*value), name));
      return false;
    }
    flag.bool_value = *parsed;
    return true;
  }

  if (!value && !args_.empty()) {
    value = args_.front();
    args_.erase(args_.begin());
  }
  if (!value) {
    result = Fail(fmt::format("flag needs an argument: -{}", name));
    return false;
  }
  flag.text_value = std::move(*value);
  return true;
}

void FlagSet::CallUsage() const {
  if (usage_) {
    usage_();
  } else {
    DefaultUsage();
  }
}

void FlagSet::DefaultUsage() const {
  if (name_.empty()) {
    fmt::print(Output(), "Usage:\n");
  } else {
    fmt::print(Output(), "Usage of {}:\n", name_);
  }
  PrintDefaults();
}

std::string FlagSet::DescribeFlag(const std::string& name, const Flag& flag) const {
  std::string line = fmt::format("  -{}", name);
  if (flag.kind == Kind::kString) line += " string";
  // A one-letter boolean is short enough to keep its usage on the same line.
  line += line.size() <= 4 ? "\t" : "\n    \t";
  line += IndentUsage(flag.usage);
  if (flag.kind == Kind::kString && !flag.text_default.empty()) {
    line += fmt::format(" (default {})", platform::Quote(flag.text_default));
  } else if (flag.kind == Kind::kBool && flag.bool_default) {
    line += " (default true)";
  }
  return line + "\n";
}

void FlagSet::PrintDefaults() const {
  for (const auto& [name, flag] : flags_) {
    std::string text = DescribeFlag(name, flag);
    std::fwrite(text.data(), 1, text.size(), Output());
  }
}

FlagSet& CommandLine() {
  // Never destroyed: flag values may be read by code that runs during exit.
  static FlagSet* command_line = new FlagSet();
  return *command_line;
}

}  // namespace platform::flag
