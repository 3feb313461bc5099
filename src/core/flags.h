// The command-line flag parser of the program and its tools, with the
// platform's ordinary behaviour: one or two leading dashes, "-name=value" or
// "-name value" (switches only take the "=" form), parsing stops at the first
// non-flag argument or after "--" (which is consumed), "-h"/"-help" asks for
// the usage. The parser never exits the process: it says what it found and
// leaves the words and the exit status to the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace velko::core {

class FlagSet {
 public:
  enum class Outcome { Parsed, Help, Error };

  // Why parsing ended in Outcome::Error.
  struct Problem {
    enum class Kind {
      Syntax,      // "---x", "-=x"
      Undefined,   // a flag nobody declared
      NeedsValue,  // a text or integer flag at the end of the arguments
      BadValue,    // a value its flag does not take
    };
    Kind kind = Kind::Syntax;
    // The flag as written, without any "=value": "--out", "-running-pid".
    std::string flag;
    // The parser's own sentence: "flag provided but not defined: -nope".
    std::string message;
  };

  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  void String(std::string* target, std::string name, std::string usage);
  void Bool(bool* target, std::string name, std::string usage);
  void Int64(int64_t* target, std::string name, std::string usage);
  // A flag that takes a value each time it is given and hands it to fn; an
  // error from fn refuses the value with its message.
  void Func(std::string name, std::string usage, std::function<Error(const std::string&)> fn);

  // Called to print the usage; defaults to a header naming the program
  // followed by PrintDefaults.
  void SetUsage(std::function<void(std::ostream&)> usage) { usage_ = std::move(usage); }

  // Lets arguments that are not flags stand between the flags: they are
  // collected into Args() in order and parsing goes on past them (still
  // not past "--"). Off by default.
  void SetInterspersed(bool on) { interspersed_ = on; }

  // Parses args (without the program name). Says nothing: on Error,
  // problem() tells what went wrong.
  Outcome Parse(const std::vector<std::string>& args);
  // Parses args, printing the usage for Help, and the problem's message
  // followed by the usage for Error, to out.
  Outcome Parse(const std::vector<std::string>& args, std::ostream& out);

  const Problem& problem() const { return problem_; }

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }

  // True when the last Parse set the flag name, whatever the value.
  bool Given(std::string_view name) const;

  // Every flag in alphabetical order: "  -name type", then four spaces, a
  // tab and the usage text.
  void PrintDefaults(std::ostream& out) const;

 private:
  enum class Kind { String, Bool, Int64, Func };
  struct Flag {
    std::string name;
    std::string usage;
    Kind kind;
    void* target;
    std::function<Error(const std::string&)> fn;
  };
  const Flag* find(const std::string& name) const;
  Outcome fail(Problem::Kind kind, std::string flag, std::string message);
  void usage(std::ostream& out) const;

  std::string name_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
  std::vector<std::string> given_;
  std::function<void(std::ostream&)> usage_;
  bool interspersed_ = false;
  Problem problem_;
};

// Truth values the parser accepts: 1 t T TRUE true True and their opposites.
bool ParseBool(const std::string& s, bool* out);
// A signed 64-bit integer with base prefixes (0x, 0o, 0b, leading 0 for
// octal) and "_" digit separators. Sets *rangeError when it does not fit.
bool ParseInt64(const std::string& s, int64_t* out, bool* rangeError);

}  // namespace velko::core
