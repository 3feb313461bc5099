// A command-line flag parser with the platform's ordinary behaviour: one or
// two leading dashes, "-name=value" or "-name value" (switches only take the
// "=" form), parsing stops at the first non-flag argument or after "--",
// "-h"/"-help" asks for the usage. Errors are printed with the usage and
// returned; the parser never exits the process.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace velko::cli {

class FlagSet {
 public:
  enum class Outcome { Parsed, Help, Error };

  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  void String(std::string* target, std::string name, std::string usage);
  void Bool(bool* target, std::string name, std::string usage);
  void Int64(int64_t* target, std::string name, std::string usage);

  // Called to print the usage; defaults to a header naming the program
  // followed by PrintDefaults.
  void SetUsage(std::function<void(std::ostream&)> usage) { usage_ = std::move(usage); }

  // Parses args (without the program name). Messages and the usage go to out.
  Outcome Parse(const std::vector<std::string>& args, std::ostream& out);

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }

  // Every flag in alphabetical order: "  -name type", then four spaces, a
  // tab and the usage text.
  void PrintDefaults(std::ostream& out) const;

 private:
  enum class Kind { String, Bool, Int64 };
  struct Flag {
    std::string name;
    std::string usage;
    Kind kind;
    void* target;
  };
  const Flag* find(const std::string& name) const;
  Outcome fail(std::ostream& out, const std::string& msg);
  void usage(std::ostream& out) const;

  std::string name_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
  std::function<void(std::ostream&)> usage_;
};

// Truth values the parser accepts: 1 t T TRUE true True and their opposites.
bool ParseBool(const std::string& s, bool* out);
// A signed 64-bit integer with base prefixes (0x, 0o, 0b, leading 0 for
// octal) and "_" digit separators. Sets *rangeError when it does not fit.
bool ParseInt64(const std::string& s, int64_t* out, bool* rangeError);

}  // namespace velko::cli
