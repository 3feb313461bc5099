// The flag parser shared by the program and its tools: the platform's
// ordinary flag behaviour, and what a caller learns when a line is refused.
#include "core/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace velko::core {
namespace {

// Flags of every kind, bound to one record, as a program declares them.
struct Bound {
  // The fields start unset, so a test can tell what a parse changed.
  std::string name;
  bool on = false;
  int64_t count = 0;
  std::vector<std::string> seen;
  // The set's name, "tool", appears in the usage header "Usage of tool:".
  FlagSet fs{"tool"};

  Bound() {
    fs.String(&name, "name", "a text");
    fs.Bool(&on, "on", "a switch");
    fs.Int64(&count, "count", "a number");
    // The Func callback is called once per occurrence, in order. Returning an Error refuses that
    // value: "bad" becomes a BadValue problem carrying the callback's message.
    fs.Func("each", "every value", [this](const std::string& v) {
      if (v == "bad") return Errorf("not this one");
      seen.push_back(v);
      return Error();
    });
  }
};

TEST(FlagSet, ParsesTheFormsAndStopsWhereFlagsEnd) {
  struct Case {
    std::vector<std::string> args;
    bool interspersed;
    std::string name;
    bool on;
    int64_t count;
    std::vector<std::string> seen;
    std::vector<std::string> rest;
  };
  // Trace of the first case: one and two dashes are the same; "-count" takes the next argument
  // "0x10", read as hex 16; the switch is set to true. Without interspersing, the first non-flag
  // argument ("file", or a lone "-") stops parsing, and everything after it stays in Args. "--" is
  // consumed and also stops parsing.
  const Case cases[] = {
      {{"-name=a", "--on", "-count", "0x10"}, false, "a", true, 16, {}, {}},
      {{"--name", "b", "-on=false", "--count=-3"}, false, "b", false, -3, {}, {}},
      // A switch never takes the next argument as its value.
      {{"-on", "true"}, false, "", true, 0, {}, {"true"}},
      {{"-each", "x", "--each=y"}, false, "", false, 0, {"x", "y"}, {}},
      {{"-name", "a", "file", "-on"}, false, "a", false, 0, {}, {"file", "-on"}},
      {{"-name", "a", "--", "-on"}, false, "a", false, 0, {}, {"-on"}},
      {{"-", "-on"}, false, "", false, 0, {}, {"-", "-on"}},
      // Interspersed: arguments between flags are collected, "--" still ends.
      {{"file", "-on", "other", "-name=a"}, true, "a", true, 0, {}, {"file", "other"}},
      {{"file", "--", "-on"}, true, "", false, 0, {}, {"file", "-on"}},
      // A value that looks like a flag is still the value.
      {{"-name", "-on"}, false, "-on", false, 0, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Bound b;
    // Interspersing is set before Parse, per case.
    b.fs.SetInterspersed(c.interspersed);
    // Parse returns an Outcome; on refusal the problem's message explains why.
    ASSERT_EQ(b.fs.Parse(c.args), FlagSet::Outcome::Parsed) << b.fs.problem().message;
    EXPECT_EQ(b.name, c.name);
    EXPECT_EQ(b.on, c.on);
    EXPECT_EQ(b.count, c.count);
    EXPECT_EQ(b.seen, c.seen);
    EXPECT_EQ(b.fs.Args(), c.rest);
  }
}

TEST(FlagSet, GivenNamesWhatTheLineSet) {
  Bound b;
  // Given reports only the flags the last line set, even when the value was empty or false.
  ASSERT_EQ(b.fs.Parse({"-name=", "-on=false"}), FlagSet::Outcome::Parsed);
  EXPECT_TRUE(b.fs.Given("name")) << "an empty value was still given";
  EXPECT_TRUE(b.fs.Given("on"));
  EXPECT_FALSE(b.fs.Given("count"));
  ASSERT_EQ(b.fs.Parse({"-count", "1"}), FlagSet::Outcome::Parsed);
  EXPECT_FALSE(b.fs.Given("name")) << "each parse starts afresh";
  EXPECT_TRUE(b.fs.Given("count"));
}

TEST(FlagSet, RefusedLinesSayWhatAndWhere) {
  using Kind = FlagSet::Problem::Kind;
  struct Case {
    std::vector<std::string> args;
    Kind kind;
    std::string flag;
    std::string message;
  };
  // The problem's flag is the argument as written, with its dashes but without any "=value", while
  // the message always names the flag with one dash. The count case one past the largest int64 is
  // a range failure, not a parse error. Three dashes, or an empty name before "=", are Syntax.
  const Case cases[] = {
      {{"--nope=1"}, Kind::Undefined, "--nope", "flag provided but not defined: -nope"},
      {{"-nope"}, Kind::Undefined, "-nope", "flag provided but not defined: -nope"},
      {{"--name"}, Kind::NeedsValue, "--name", "flag needs an argument: -name"},
      {{"-count", "x"}, Kind::BadValue, "-count", "invalid value \"x\" for flag -count: parse error"},
      {{"-count=9223372036854775808"}, Kind::BadValue, "-count",
       "invalid value \"9223372036854775808\" for flag -count: value out of range"},
      {{"--on=yes"}, Kind::BadValue, "--on", "invalid boolean flag on: parse error"},
      {{"-each", "bad"}, Kind::BadValue, "-each", "invalid value \"bad\" for flag -each: not this one"},
      {{"---on"}, Kind::Syntax, "---on", "bad flag syntax: ---on"},
      {{"-=x"}, Kind::Syntax, "-=x", "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Bound b;
    ASSERT_EQ(b.fs.Parse(c.args), FlagSet::Outcome::Error);
    EXPECT_EQ(b.fs.problem().kind, c.kind);
    EXPECT_EQ(b.fs.problem().flag, c.flag);
    EXPECT_EQ(b.fs.problem().message, c.message);
  }
}

TEST(FlagSet, PrintsTheProblemAndTheUsageOnlyWhenAskedTo) {
  // Usage lists the flags sorted by name, not in declaration order. Each gets a type word: int for
  // Int64, value for Func, string for String, and none for Bool.
  const std::string usage =
      "Usage of tool:\n"
      "  -count int\n    \ta number\n"
      "  -each value\n    \tevery value\n"
      "  -name string\n    \ta text\n"
      "  -on\n    \ta switch\n";
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string printed;
  };
  // Without a stream Parse prints nothing. With one it prints the usage for -h or --help
  // (Outcome::Help), the problem line followed by the usage on refusal, and nothing on success.
  const Case cases[] = {
      {{"-h"}, FlagSet::Outcome::Help, usage},
      {{"--help"}, FlagSet::Outcome::Help, usage},
      {{"-x"}, FlagSet::Outcome::Error, "flag provided but not defined: -x\n" + usage},
      {{"-on"}, FlagSet::Outcome::Parsed, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Bound quiet;
    EXPECT_EQ(quiet.fs.Parse(c.args), c.outcome);
    Bound loud;
    std::ostringstream out;
    EXPECT_EQ(loud.fs.Parse(c.args, out), c.outcome);
    EXPECT_EQ(out.str(), c.printed);
  }
}

TEST(Flags, IntegerAndTruthValues) {
  struct Case {
    std::string text;
    bool ok;
    int64_t want;
  };
  // ParseInt64 takes an optional sign and the prefixes 0x, 0o and 0b. A leading 0 means octal, so
  // "017" is 15 and "08" is refused. An underscore is allowed only between two digits. One past
  // INT64_MAX, an empty string, a fraction and leading space are all refused.
  const Case ints[] = {
      {"0", true, 0},       {"-12", true, -12},   {"+7", true, 7},     {"0x1F", true, 31},
      {"017", true, 15},    {"0o17", true, 15},   {"0b101", true, 5},  {"1_000", true, 1000},
      {"9223372036854775807", true, INT64_MAX},   {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},          {"", false, 0},      {"1__0", false, 0},
      {"_1", false, 0},     {"1_", false, 0},     {"08", false, 0},    {"0x", false, 0},
      {"1.5", false, 0},    {" 1", false, 0},
  };
  for (const auto& c : ints) {
    SCOPED_TRACE(c.text);
    int64_t v = 0;
    bool range = false;
    EXPECT_EQ(ParseInt64(c.text, &v, &range), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.want);
    }
  }
  // ParseBool accepts exactly these spellings and their false forms below; any other mix of case,
  // such as "tRUE", is refused.
  for (std::string t : {"1", "t", "T", "TRUE", "true", "True"}) {
    bool v = false;
    EXPECT_TRUE(ParseBool(t, &v) && v) << t;
  }
  for (std::string f : {"0", "f", "F", "FALSE", "false", "False"}) {
    bool v = true;
    EXPECT_TRUE(ParseBool(f, &v) && !v) << f;
  }
  for (std::string bad : {"yes", "tRUE", "", "2"}) {
    bool v = false;
    EXPECT_FALSE(ParseBool(bad, &v)) << bad;
  }
}

}  // namespace
}  // namespace velko::core
