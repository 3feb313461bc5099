/*
 * Matches short texts against four fixed shapes in a single forward pass, with no
 * regular-expression engine. Two helpers consume a digit run or a literal prefix from a view
 * passed by reference, so the matchers chain them with && and finish by requiring that nothing is
 * left.
 */
#include "manifest/patterns.h"

namespace velko::manifest::detail {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || isDigit(c); }

// Consumes one or more ASCII digits from the front of s.
bool eatDigits(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && isDigit(s[n])) ++n;
  s.remove_prefix(n);
  // An empty run fails, so "3.12." alone is rejected.
  return n > 0;
}

bool eatPrefix(std::string_view& s, std::string_view prefix) {
  if (s.substr(0, prefix.size()) != prefix) return false;
  s.remove_prefix(prefix.size());
  return true;
}

}  // namespace

bool matchChannel(std::string_view s) {
  if (s.empty() || s.size() > 20 || !isLowerOrDigit(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!isLowerOrDigit(c) && c != '-') return false;
  }
  return true;
}

bool matchWhisperSize(std::string_view s) {
  // Only one ".en" is stripped: "tiny.en.en" leaves "tiny.en" and fails.
  if (s.size() >= 3 && s.substr(s.size() - 3) == ".en") s.remove_suffix(3);
  return s == "tiny" || s == "base" || s == "small" || s == "medium";
}

bool matchPythonVersion(std::string_view s) { return eatPrefix(s, "3.12.") && eatDigits(s) && s.empty(); }

bool matchServerProject(std::string_view s) {
  return eatPrefix(s, "Kokoro-FastAPI-") && eatDigits(s) && eatPrefix(s, ".") && eatDigits(s) && eatPrefix(s, ".") &&
         eatDigits(s) && s.empty();
}

}  // namespace velko::manifest::detail
