#include "core/text.h"

namespace velko::core {
namespace {

bool isASCIISpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The byte length of the Unicode white-space character at i, or 0. Only
// whole, well-formed characters count.
size_t spaceAt(std::string_view s, size_t i) {
  if (isASCIISpace(s[i])) return 1;
  unsigned char c = static_cast<unsigned char>(s[i]);
  auto next = [&](size_t k) -> int { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : -1; };
  if (c == 0xC2 && (next(1) == 0x85 || next(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (c == 0xE1 && next(1) == 0x9A && next(2) == 0x80) return 3;      // U+1680
  if (c == 0xE2 && next(1) == 0x80) {
    int b = next(2);
    if ((b >= 0x80 && b <= 0x8A) || b == 0xA8 || b == 0xA9 || b == 0xAF) return 3;  // U+2000..200A, 2028, 2029, 202F
  }
  if (c == 0xE2 && next(1) == 0x81 && next(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && next(1) == 0x80 && next(2) == 0x80) return 3;  // U+3000
  return 0;
}

}  // namespace

std::string_view TrimASCIISpace(std::string_view s) {
  while (!s.empty() && isASCIISpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isASCIISpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t w = spaceAt(s, start);
    if (w == 0) break;
    start += w;
  }
  s.remove_prefix(start);
  // Scanned forwards: a byte of a multi-byte character must not be taken
  // for the end of a white-space character.
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    if (size_t w = spaceAt(s, i)) {
      i += w;
    } else {
      end = ++i;
    }
  }
  return s.substr(0, end);
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < s.size();) {
    if (size_t w = spaceAt(s, i)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
      i += w;
    } else {
      cur.push_back(s[i++]);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

namespace {

// The length of the well-formed UTF-8 sequence at the start of s, or 0.
size_t sequenceLength(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

std::string Printable(std::string_view s, bool keepNewlines) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const size_t n = sequenceLength(s.substr(i));
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const bool control = n == 1 ? (c < 0x20 || c == 0x7F) && !(keepNewlines && c == '\n')
                                : n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0;  // C1
    if (n == 0 || control) {
      out += kReplacement;
      i += n == 0 ? 1 : n;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace velko::core
