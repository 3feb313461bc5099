/*
 * Measures and cuts text in one pass, skipping escape sequences with EscapeLength and stepping
 * over grapheme clusters with nextCluster. nextCluster uses utf8proc for the break rules and for
 * per-code-point widths. Width sums the cluster widths, Cut keeps clusters while they fit and
 * keeps every escape, and StripStyles copies only the bytes outside escapes.
 */
#include "tui/width.h"

#include <utf8proc.h>

#include <algorithm>

#include "core/format.h"

namespace velko::tui {

namespace {

constexpr char kEsc = '\x1b';

bool isRegionalIndicator(char32_t r) { return r >= 0x1F1E6 && r <= 0x1F1FF; }

// One grapheme cluster starting at s[i] (not an escape): its byte length and
// its width in cells.
struct Cluster {
  size_t bytes = 0;
  int width = 0;
};

Cluster nextCluster(std::string_view s, size_t i) {
  utf8proc_int32_t state = 0;
  auto [first, n] = core::DecodeRune(s, i);
  size_t end = i + static_cast<size_t>(n);
  // Negative widths from utf8proc are counted as 0.
  int width = std::max(0, utf8proc_charwidth(static_cast<utf8proc_int32_t>(first)));
  int regional = isRegionalIndicator(first) ? 1 : 0;
  bool vs16 = false;
  char32_t prev = first;
  // A cluster never runs across an escape sequence, so text split by styling is measured as
  // separate pieces.
  while (end < s.size() && s[end] != kEsc) {
    auto [r, m] = core::DecodeRune(s, end);
    if (utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev),
                                         static_cast<utf8proc_int32_t>(r), &state)) {
      break;
    }
    width = std::max(width, utf8proc_charwidth(static_cast<utf8proc_int32_t>(r)));
    if (r == 0xFE0F) vs16 = true;
    if (isRegionalIndicator(r)) ++regional;
    prev = r;
    end += static_cast<size_t>(m);
  }
  // A flag, which is two regional indicators in one cluster, counts 2 cells whatever widths
  // utf8proc gives its parts.
  if (vs16 || regional >= 2) width = 2;
  return {end - i, width};
}

}  // namespace

size_t EscapeLength(std::string_view s, size_t i) {
  size_t j = i + 1;
  // A lone ESC at the end of s is one byte long.
  if (j >= s.size()) return 1;
  char kind = s[j];
  if (kind == '[') {
    for (++j; j < s.size(); ++j) {
      auto c = static_cast<unsigned char>(s[j]);
      // A CSI sequence ends at its first final byte, 0x40 to 0x7e; for example, \x1b[38;2;1;2;3m
      // is 13 bytes.
      if (c >= 0x40 && c <= 0x7e) return j + 1 - i;
    }
    return s.size() - i;
  }
  // OSC and the other string sequences end at BEL or at ESC backslash.
  if (kind == ']' || kind == 'P' || kind == '_' || kind == '^' || kind == 'X') {
    for (++j; j < s.size(); ++j) {
      if (s[j] == '\a') return j + 1 - i;
      if (s[j] == kEsc && j + 1 < s.size() && s[j + 1] == '\\') return j + 2 - i;
    }
    return s.size() - i;
  }
  // Any other escape is taken as ESC plus one byte.
  return 2;
}

int Width(std::string_view s) {
  int width = 0;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == kEsc) {
      i += EscapeLength(s, i);
      continue;
    }
    Cluster c = nextCluster(s, i);
    width += c.width;
    i += c.bytes;
  }
  return width;
}

int BlockWidth(std::string_view s) {
  int widest = 0;
  for (const auto& line : SplitLines(s)) widest = std::max(widest, Width(line));
  return widest;
}

std::string Cut(std::string_view s, int n) {
  std::string out;
  int width = 0;
  bool full = false;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == kEsc) {
      size_t len = EscapeLength(s, i);
      out.append(s.substr(i, len));
      i += len;
      continue;
    }
    Cluster c = nextCluster(s, i);
    // Once a cluster does not fit, full stays set, so later narrower clusters are dropped too and
    // only escapes are kept.
    if (!full && width + c.width <= n) {
      out.append(s.substr(i, c.bytes));
      width += c.width;
    } else {
      full = true;
    }
    i += c.bytes;
  }
  return out;
}

std::string StripStyles(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == kEsc) {
      i += EscapeLength(s, i);
      continue;
    }
    out.push_back(s[i]);
    ++i;
  }
  return out;
}

std::vector<std::string> SplitLines(std::string_view s) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(s.substr(start));
      return lines;
    }
    lines.emplace_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

}  // namespace velko::tui
