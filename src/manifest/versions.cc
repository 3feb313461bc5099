#include "manifest/versions.h"

#include <cstdint>
#include <limits>
#include <utility>

namespace velko::manifest {

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

int cmpInt(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Accumulates decimal digits into a saturating magnitude.
int64_t readDigits(std::string_view digits, bool negative) {
  int64_t n = 0;
  for (char c : digits) {
    int d = c - '0';
    if (negative) {
      if (n < (kMin + d) / 10) return kMin;
      n = n * 10 - d;
    } else {
      if (n > (kMax - d) / 10) return kMax;
      n = n * 10 + d;
    }
  }
  return n;
}

// One dotted element: an optional sign and decimal digits, saturated at
// the 64-bit limits; anything else counts as 0.
int64_t elementValue(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
  }
  return readDigits(s, negative);
}

// Takes the text up to the next "." from s; false when s is exhausted.
bool nextElement(std::string_view& s, bool& more, std::string_view& elem) {
  if (!more) return false;
  size_t dot = s.find('.');
  elem = s.substr(0, dot);
  if (dot == std::string_view::npos) {
    more = false;
  } else {
    s.remove_prefix(dot + 1);
  }
  return true;
}

int compareDotted(std::string_view a, std::string_view b) {
  bool moreA = true, moreB = true;
  while (true) {
    std::string_view ea, eb;
    bool hasA = nextElement(a, moreA, ea);
    bool hasB = nextElement(b, moreB, eb);
    if (!hasA && !hasB) return 0;
    int c = cmpInt(hasA ? elementValue(ea) : 0, hasB ? elementValue(eb) : 0);
    if (c != 0) return c;
  }
}

// A pre-release suffix as its label and its trailing number ("rc10" is rc
// and 10, "beta" is beta and 0).
std::pair<std::string_view, int64_t> splitSuffix(std::string_view s) {
  size_t start = s.size();
  while (start > 0 && s[start - 1] >= '0' && s[start - 1] <= '9') --start;
  return {s.substr(0, start), readDigits(s.substr(start), false)};
}

std::pair<std::string_view, std::string_view> splitCore(std::string_view v) {
  size_t dash = v.find('-');
  if (dash == std::string_view::npos) return {v, {}};
  return {v.substr(0, dash), v.substr(dash + 1)};
}

}  // namespace

int CompareVersions(std::string_view a, std::string_view b) {
  auto [coreA, suffixA] = splitCore(a);
  auto [coreB, suffixB] = splitCore(b);
  if (int c = compareDotted(coreA, coreB); c != 0) return c;
  if (suffixA == suffixB) return 0;
  if (suffixA.empty()) return 1;
  if (suffixB.empty()) return -1;
  auto [labelA, numA] = splitSuffix(suffixA);
  auto [labelB, numB] = splitSuffix(suffixB);
  if (labelA != labelB) return labelA < labelB ? -1 : 1;
  return cmpInt(numA, numB);
}

}  // namespace velko::manifest
