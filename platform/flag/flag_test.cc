/*
 * Checks FlagSet through its public interface: which arguments it takes, what it leaves, the
 * status it returns and the exact text it prints. Most tests build a CommandFlags, and the tables
 * build a new one for each row, because a set keeps its values between parses. Output is captured
 * in a MemoryStream and compared whole, so order and repetition count too. Bare sets serve the
 * tests that need the default usage text or other flags. The last test only looks at the
 * process-wide set.
 */
#include "platform/flag/flag.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/memory_stream.h"

namespace platform::flag {
namespace {

using test_support::MemoryStream;

// The command's four flags, defined as the command defines them, with a usage
// function that marks where it ran.
class CommandFlags {
 public:
  // The usage function captures this, so the object must stay where it was built. FlagSet's
  // deleted copy constructor ensures that by making CommandFlags neither copyable nor movable.
  CommandFlags() {
    // The returned pointers stay valid while more flags are defined, because the set keeps its
    // flags in a std::map, whose nodes do not move on insertion.
    force = set.Bool("force", false, "overwrite the existing configuration");
    user = set.String("user", "", "your Ondaria username");
    password = set.String("password", "", "your Ondaria password");
    project = set.String("project", "", "your Ondaria project");
    set.SetOutput(out.File());
    // Writing through set.Output() puts the marker in the same stream as the error message, so one
    // comparison covers the order of both.
    set.SetUsage([this] { std::fputs("<usage>\n", set.Output()); });
  }

  MemoryStream out;  // standing in for standard error
  FlagSet set;
  bool* force;
  std::string* user;
  std::string* password;
  std::string* project;
};

using Args = std::vector<std::string>;

TEST(FlagSetTest, ParsesValuesAndStopsWhereGoStops) {
  struct Case {
    const char* name;
    Args args;
    bool force;
    std::string user;
    std::string project;
    // What Args() must hold afterwards. Parsing erases arguments from the front as it uses them,
    // so the argument that ended it comes first here, except "--", which is erased as well.
    Args rest;
  };
  // The name is cut at the first "=", so "-user=a=b" stores "a=b". A text flag takes the next
  // argument whatever it looks like, which makes "-x" the project. A boolean does not: after
  // "-force", the word "false" has no dash and ends parsing, so "-user" stays unread.
  const Case cases[] = {
      {"no arguments", {}, false, "", "", {}},
      {"one dash, next-argument values", {"-user", "u", "-project", "p"}, false, "u", "p", {}},
      {"two dashes and equals", {"--user=u", "--project=p"}, false, "u", "p", {}},
      {"empty value after equals", {"-user=", "-project", ""}, false, "", "", {}},
      {"value may contain equals and dashes",
       {"-user=a=b", "-project", "-x"},
       false,
       "a=b",
       "-x",
       {}},
      {"bool alone is true", {"-force", "-user", "u"}, true, "u", "", {}},
      {"bool word is not its value",
       {"-force", "false", "-user", "u", "-project", "x"},
       true,
       "",
       "",
       {"false", "-user", "u", "-project", "x"}},
      {"bool false after equals", {"-force=false", "-user=u"}, false, "u", "", {}},
      {"bool T after equals", {"--force=T"}, true, "", "", {}},
      {"double dash ends and is consumed",
       {"-user", "u", "--", "-project", "p"},
       false,
       "u",
       "",
       {"-project", "p"}},
      {"lone dash ends and stays", {"-", "-user", "u"}, false, "", "", {"-", "-user", "u"}},
      {"non-flag ends", {"word", "-user", "u"}, false, "", "", {"word", "-user", "u"}},
      {"later value wins", {"-user", "a", "-user=b"}, false, "b", "", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    CommandFlags flags;
    ParseResult result = flags.set.Parse(tc.args);
    EXPECT_EQ(result.status, ParseStatus::kOk) << result.message;
    EXPECT_EQ(*flags.force, tc.force);
    EXPECT_EQ(*flags.user, tc.user);
    EXPECT_EQ(*flags.project, tc.project);
    EXPECT_EQ(flags.set.Args(), tc.rest);
    EXPECT_EQ(flags.out.Text(), "") << "nothing is printed on success";
  }
}

TEST(FlagSetTest, AcceptsEveryBooleanSpelling) {
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    CommandFlags flags;
    // A failed ASSERT leaves the whole test, so the spellings after a rejected one are not tried.
    ASSERT_TRUE(flags.set.Parse({std::string("-force=") + yes}).Ok()) << yes;
    EXPECT_TRUE(*flags.force) << yes;
  }
  // The flag's default is already false, so it is first set to true by hand. Otherwise the check
  // would pass even if Parse stored nothing.
  for (const char* no : {"0", "f", "F", "FALSE", "false", "False"}) {
    CommandFlags flags;
    *flags.force = true;
    ASSERT_TRUE(flags.set.Parse({std::string("-force=") + no}).Ok()) << no;
    EXPECT_FALSE(*flags.force) << no;
  }
}

TEST(FlagSetTest, ReportsErrorsThenUsage) {
  struct Case {
    const char* name;
    Args args;
    std::string message;
  };
  // Messages about a known or undefined flag show its bare name after one dash, so "--nope=1" is
  // reported as "-nope". Syntax errors show the whole argument: "---x" loses two dashes, and the
  // remaining "-x" still starts with one. "-force=" has a value, the empty text, and is refused
  // where a plain "-force" would set true.
  const Case cases[] = {
      {"undefined flag", {"-x"}, "flag provided but not defined: -x"},
      {"undefined with value", {"--nope=1"}, "flag provided but not defined: -nope"},
      {"text flag last", {"-user"}, "flag needs an argument: -user"},
      {"text flag last after others", {"-force", "-project"}, "flag needs an argument: -project"},
      {"bad boolean", {"-force=yes"}, "invalid boolean value \"yes\" for -force: parse error"},
      {"empty boolean", {"-force="}, "invalid boolean value \"\" for -force: parse error"},
      {"boolean quoted with escapes",
       {"-force=a\"\n"},
       "invalid boolean value \"a\\\"\\n\" for -force: parse error"},
      {"three dashes", {"---x"}, "bad flag syntax: ---x"},
      {"dash equals", {"-=x"}, "bad flag syntax: -=x"},
      {"two dashes equals", {"--=x"}, "bad flag syntax: --=x"},
      {"error after good flags", {"-user", "u", "-x"}, "flag provided but not defined: -x"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    CommandFlags flags;
    ParseResult result = flags.set.Parse(tc.args);
    EXPECT_EQ(result.status, ParseStatus::kError);
    EXPECT_EQ(result.message, tc.message);
    // Equality on the whole stream shows that the message comes first and that message and usage
    // are each printed once.
    EXPECT_EQ(flags.out.Text(), tc.message + "\n<usage>\n");
  }
}

TEST(FlagSetTest, HelpNamesCallUsageOnly) {
  // The name is cut at "=" before it is looked up, so "-help=1" and "-h=x" are help requests too,
  // and their values are dropped.
  for (const char* help : {"-h", "--h", "-help", "--help", "-help=1", "-h=x"}) {
    SCOPED_TRACE(help);
    CommandFlags flags;
    ParseResult result = flags.set.Parse({help, "-user", "u"});
    EXPECT_EQ(result.status, ParseStatus::kHelpRequested);
    EXPECT_EQ(result.message, "");
    EXPECT_EQ(flags.out.Text(), "<usage>\n");
    // Parsing stops at the help request, so the "-user u" behind it is not read and the default
    // stays.
    EXPECT_EQ(*flags.user, "");
  }
}

// Defined flags are looked up before the help names are considered, so a set that defines "help"
// gets a normal boolean and prints no usage.
TEST(FlagSetTest, DefinedHelpFlagIsAnOrdinaryFlag) {
  MemoryStream out;
  FlagSet set;
  set.SetOutput(out.File());
  bool* help = set.Bool("help", false, "show help");
  ASSERT_TRUE(set.Parse({"-help"}).Ok());
  EXPECT_TRUE(*help);
  EXPECT_EQ(out.Text(), "");
}

// The flags are defined as force, user, password, project, but the map lists them by name. Empty
// text defaults and false booleans add no "(default ...)" part.
TEST(FlagSetTest, PrintDefaultsListsFlagsByName) {
  CommandFlags flags;
  flags.set.PrintDefaults();
  EXPECT_EQ(flags.out.Text(),
            "  -force\n"
            "    \toverwrite the existing configuration\n"
            "  -password string\n"
            "    \tyour Ondaria password\n"
            "  -project string\n"
            "    \tyour Ondaria project\n"
            "  -user string\n"
            "    \tyour Ondaria username\n");
}

// "  -v" is four characters long, the limit for keeping the usage on the same line, while "  -name
// string" is over it. The line break inside the usage text gets the same indentation as the first
// line, and the default is quoted with its inner quotes escaped.
TEST(FlagSetTest, PrintDefaultsShowsDefaultsShortBoolsAndMultilineUsage) {
  MemoryStream out;
  FlagSet set;
  set.SetOutput(out.File());
  set.Bool("v", true, "verbose");
  set.String("name", "a \"b\"", "first line\nsecond line");
  set.PrintDefaults();
  EXPECT_EQ(out.Text(),
            "  -name string\n"
            "    \tfirst line\n"
            "    \tsecond line (default \"a \\\"b\\\"\")\n"
            "  -v\tverbose (default true)\n");
}

// No usage function is set here, so the error falls back to the default text, headed by the name
// given to the constructor.
TEST(FlagSetTest, DefaultUsageNamesTheSetAndListsFlags) {
  MemoryStream out;
  FlagSet set("prog");
  set.SetOutput(out.File());
  set.String("user", "", "who");
  ParseResult result = set.Parse({"-x"});
  EXPECT_EQ(result.status, ParseStatus::kError);
  EXPECT_EQ(out.Text(),
            "flag provided but not defined: -x\n"
            "Usage of prog:\n"
            "  -user string\n"
            "    \twho\n");
}

// Holds only while nothing else in the same process has redirected the shared set or parsed with
// it, since both changes last until exit.
TEST(FlagSetTest, CommandLineIsOneSetWritingToStandardError) {
  EXPECT_EQ(&CommandLine(), &CommandLine());
  EXPECT_EQ(CommandLine().Output(), stderr);
  EXPECT_FALSE(CommandLine().Parsed());
}

}  // namespace
}  // namespace platform::flag
