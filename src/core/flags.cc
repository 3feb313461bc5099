/*
 * Implements FlagSet and its value parsers. Each registration appends a Flag record holding the
 * name, the usage text, a kind, and either an untyped target pointer or a callback. Parse walks
 * the arguments from left to right, looks each name up by linear search, converts the value by
 * kind with ParseBool, ParseInt64 or the callback, and writes it through the target. Each call
 * resets rest_, given_ and problem_, and the first failure stops parsing with a Problem recorded
 * through fail. The printing overload of Parse only adds output around the quiet one.
 */
#include "core/flags.h"

#include <algorithm>
#include <limits>

#include "core/format.h"

namespace velko::core {

// The target is kept as void* and Parse casts it back by Kind, so the pointer must match its kind
// and must outlive every Parse.
void FlagSet::String(std::string* target, std::string name, std::string usage) {
  flags_.push_back(Flag{std::move(name), std::move(usage), Kind::String, target, nullptr});
}
void FlagSet::Bool(bool* target, std::string name, std::string usage) {
  flags_.push_back(Flag{std::move(name), std::move(usage), Kind::Bool, target, nullptr});
}
void FlagSet::Int64(int64_t* target, std::string name, std::string usage) {
  flags_.push_back(Flag{std::move(name), std::move(usage), Kind::Int64, target, nullptr});
}
void FlagSet::Func(std::string name, std::string usage, std::function<Error(const std::string&)> fn) {
  flags_.push_back(Flag{std::move(name), std::move(usage), Kind::Func, nullptr, std::move(fn)});
}

// Scans in registration order, so if a name is registered twice the first registration is the one
// that gets used.
const FlagSet::Flag* FlagSet::find(const std::string& name) const {
  for (const auto& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

// Only exact matches count: "yes" or "TRUE " fail, and *out is left untouched when no match is
// found.
bool ParseBool(const std::string& s, bool* out) {
  static const char* const yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const no[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* y : yes)
    if (s == y) return *out = true, true;
  for (const char* n : no)
    if (s == n) return *out = false, true;
  return false;
}

// Range failures still return false, but they set *rangeError and a clamped *out so the caller can
// tell "value out of range" apart from a plain parse error.
bool ParseInt64(const std::string& text, int64_t* out, bool* rangeError) {
  *rangeError = false;
  std::string_view s = text;
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  bool prefixed = false;
  // A leading 0 followed by another character switches to octal without removing that 0, so "017"
  // reads as 15. "0x1f" reads as 31 with its prefix stripped. A lone "0" is one character long and
  // stays decimal.
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16, prefixed = true;
    else if (p == 'o') base = 8, prefixed = true;
    else if (p == 'b') base = 2, prefixed = true;
    else base = 8;
    if (prefixed) s.remove_prefix(2);
  }
  // A bare sign or a bare prefix, such as "-" or "0x", has no digits left and is rejected here.
  if (s.empty()) return false;
  // Underscores may only separate digits (or follow a base prefix).
  bool lastUnderscore = false;
  uint64_t value = 0;
  bool overflow = false;
  bool anyDigit = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      // "1__2" and "_1" are rejected, but "0x_ff" is accepted because the underscore comes right
      // after a stripped prefix. The later check on lastUnderscore rejects a trailing "_".
      if (lastUnderscore || (i == 0 && !prefixed && base != 8)) return false;
      lastUnderscore = true;
      continue;
    }
    unsigned d;
    // Letters map to 10 through 35 and are then checked against the base, so "09" fails as octal
    // and "0b102" fails as binary.
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'z') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'Z') d = static_cast<unsigned>(c - 'A' + 10);
    else return false;
    if (d >= base) return false;
    lastUnderscore = false;
    anyDigit = true;
    // After an overflow the loop keeps scanning, so a later bad character still gives a parse
    // error rather than a range error.
    if (!overflow && (__builtin_mul_overflow(value, base, &value) || __builtin_add_overflow(value, d, &value))) {
      overflow = true;
    }
  }
  if (!anyDigit || lastUnderscore) return false;
  // A negative value may reach 2^63, one more than INT64_MAX. "-9223372036854775808" parses, while
  // "9223372036854775808" is a range error with *out set to INT64_MAX.
  constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
  const uint64_t limit = neg ? kMinMagnitude : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (overflow || value > limit) {
    *rangeError = true;
    *out = neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return false;
  }
  // A magnitude of 2^63 cannot be negated as an int64_t, so that case is assigned INT64_MIN
  // directly.
  if (!neg) {
    *out = static_cast<int64_t>(value);
  } else if (value == kMinMagnitude) {
    *out = std::numeric_limits<int64_t>::min();
  } else {
    *out = -static_cast<int64_t>(value);
  }
  return true;
}

void FlagSet::PrintDefaults(std::ostream& out) const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  // Sorting pointers orders the output alphabetically without disturbing flags_, whose order
  // decides which duplicate find returns.
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    if (f->kind == Kind::String) line += " string";
    if (f->kind == Kind::Int64) line += " int";
    if (f->kind == Kind::Func) line += " value";
    // A one-letter switch keeps its usage on the same line.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    std::string usage = f->usage;
    // Each newline in the usage gets the same indent, and i jumps past the six inserted characters
    // so the new newline is not matched again.
    for (size_t i = 0; (i = usage.find('\n', i)) != std::string::npos; i += 6) usage.replace(i, 1, "\n    \t");
    line += usage;
    out << line << "\n";
  }
}

void FlagSet::usage(std::ostream& out) const {
  // A custom usage function replaces the default header and list entirely.
  if (usage_) {
    usage_(out);
    return;
  }
  out << "Usage of " << name_ << ":\n";
  PrintDefaults(out);
}

// Returns Outcome::Error so a caller can write return fail(...) in a single step.
FlagSet::Outcome FlagSet::fail(Problem::Kind kind, std::string flag, std::string message) {
  problem_ = Problem{kind, std::move(flag), std::move(message)};
  return Outcome::Error;
}

// Names are stored without dashes or value, and a flag given twice appears twice.
bool FlagSet::Given(std::string_view name) const {
  return std::find(given_.begin(), given_.end(), name) != given_.end();
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::ostream& out) {
  const Outcome outcome = Parse(args);
  // Help prints only the usage, Error prints the message and then the usage, and Parsed prints
  // nothing.
  if (outcome == Outcome::Error) out << problem_.message << "\n";
  if (outcome != Outcome::Parsed) usage(out);
  return outcome;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  rest_.clear();
  given_.clear();
  problem_ = Problem{};
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" counts as a non-flag. Without interspersing, break leaves i on this word, so it
    // and everything after it reach rest_ through the final insert.
    if (s.size() < 2 || s[0] != '-') {
      if (!interspersed_) break;
      rest_.push_back(s);
      ++i;
      continue;
    }
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    // Rejects "---x" and "-=x". The name then holds at least one character, which is why the
    // search for '=' starts at 1.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(Problem::Kind::Syntax, s, "bad flag syntax: " + s);
    }
    ++i;
    bool hasValue = false;
    std::string value;
    // "-out=" gives an empty value that still counts as given, so it does not take the next
    // argument.
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const std::string written = s.substr(0, dashes) + name;
    const Flag* f = find(name);
    if (f == nullptr) {
      // Help is recognised only when no flag named help or h is declared. A declared flag with
      // that name wins.
      if (name == "help" || name == "h") return Outcome::Help;
      return fail(Problem::Kind::Undefined, written, "flag provided but not defined: -" + name);
    }
    // A switch never takes the next word: "-v false" sets v to true and leaves "false" as the next
    // argument.
    if (f->kind == Kind::Bool) {
      bool v = true;
      if (hasValue && !ParseBool(value, &v)) {
        return fail(Problem::Kind::BadValue, written, "invalid boolean flag " + name + ": parse error");
      }
      *static_cast<bool*>(f->target) = v;
      given_.push_back(name);
      continue;
    }
    // The next argument is taken even if it starts with a dash, so "-out -v" sets out to "-v".
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return fail(Problem::Kind::NeedsValue, written, "flag needs an argument: -" + name);
    if (f->kind == Kind::String) {
      *static_cast<std::string*>(f->target) = value;
    } else if (f->kind == Kind::Func) {
      if (Error err = f->fn(value)) {
        return fail(Problem::Kind::BadValue, written,
                    "invalid value " + core::Quote(value) + " for flag -" + name + ": " + err.message());
      }
    } else {
      // On failure the target is not written, not even with the clamped value from a range error.
      int64_t v = 0;
      bool range = false;
      if (!ParseInt64(value, &v, &range)) {
        return fail(Problem::Kind::BadValue, written,
                    "invalid value " + core::Quote(value) + " for flag -" + name + ": " +
                        (range ? "value out of range" : "parse error"));
      }
      *static_cast<int64_t*>(f->target) = v;
    }
    given_.push_back(name);
  }
  // Whatever is left from i onward, after a break on a non-flag or on "--", is appended after any
  // interspersed words.
  rest_.insert(rest_.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::Parsed;
}

}  // namespace velko::core
