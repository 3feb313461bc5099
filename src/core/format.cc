/*
 * Text helpers built on utf8proc. DecodeRune and AppendRune convert single code points, and every
 * other helper scans text through DecodeRune. Quote and QuoteRune share appendEscaped, which uses
 * isPrint to decide whether a character passes through or becomes a backslash escape. FormatFixed
 * and the padding functions produce column output whose width is measured in terminal cells rather
 * than bytes.
 */
#include "core/format.h"

#include <utf8proc.h>

#include <cmath>
#include <cstdio>

namespace velko::core {

// Requires i < s.size(). An invalid sequence gives U+FFFD of length 1 so callers move on one byte
// at a time, while a real U+FFFD in the text has length 3.
std::pair<char32_t, int> DecodeRune(std::string_view s, size_t i) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0 || cp < 0) return {0xFFFD, 1};
  return {static_cast<char32_t>(cp), static_cast<int>(n)};
}

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and values past U+10FFFF are swapped for U+FFFD so utf8proc_encode_char always gets
  // a valid scalar value.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(r), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// Only A to Z are folded. Bytes of 0x80 and above must match exactly, so non-ASCII letters in
// different case compare unequal.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

namespace {

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and
// the ASCII space.
bool isPrint(char32_t r) {
  // The space is the only separator counted as printable. U+00A0, format characters such as
  // U+200B, and private-use characters fall to the default branch and get escaped.
  if (r == ' ') return true;
  if (r < 0x20 || r == 0x7f) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO: case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK: case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

void appendEscaped(std::string& out, char32_t r, char quote) {
  // Only the active quote character and backslash get a backslash, so Quote leaves ' alone and
  // QuoteRune leaves " alone.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (isPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  char buf[16];
  if (r < ' ' || r == 0x7f) {
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
  } else if (r < 0x10000) {
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
  } else {
    std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
  }
  out += buf;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  // Reserves for the common case with no escapes. Escapes simply grow the string further.
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    // Length 1 with U+FFFD marks an invalid byte, which is shown as its raw value, for example
    // 0xff as \xff. A genuine U+FFFD decodes with length 3 and is printed as itself.
    if (r == 0xFFFD && n == 1) {  // not valid UTF-8
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      i += 1;
      continue;
    }
    appendEscaped(out, r, '"');
    i += static_cast<size_t>(n);
  }
  out += '"';
  return out;
}

std::string QuoteRune(char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  std::string out = "'";
  appendEscaped(out, r, '\'');
  out += '\'';
  return out;
}

// Values are inserted exactly as given, with no quoting, and an empty list yields "{}".
std::string PlusV(std::initializer_list<std::pair<std::string_view, std::string>> fields) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : fields) {
    if (!first) out += ' ';
    first = false;
    out += name;
    out += ':';
    out += value;
  }
  out += '}';
  return out;
}

std::string FormatFixed(double v, int precision) {
  // The non-finite values read as they would in the system's texts, not as
  // C's "nan" and "inf".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // A negative precision is treated as 0 rather than passed on to printf.
  if (precision < 0) precision = 0;
  char buf[512];
  // snprintf returns the full length it needed. Large magnitudes such as 1e300 need over 300
  // digits, so a second pass fills a buffer of that exact size plus its terminating NUL, which is
  // then trimmed.
  int n = std::snprintf(buf, sizeof buf, "%.*f", precision, v);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), "%.*f", precision, v);
  big.resize(static_cast<size_t>(n));
  return big;
}

int CellWidth(std::string_view s) {
  int width = 0;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    i += static_cast<size_t>(n);
    // utf8proc_charwidth gives 2 for wide characters and 0 for combining marks, so "日本" measures
    // 4. Negative widths are counted as 0.
    int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(r));
    width += w < 0 ? 0 : w;
  }
  return width;
}

std::string PadRight(std::string_view s, int width) {
  std::string out(s);
  int w = CellWidth(s);
  // Pads by cells, not bytes: "é" is 2 bytes but 1 cell, so padding it to 3 adds two spaces. Text
  // already wider than width comes back unchanged.
  if (w < width) out.append(static_cast<size_t>(width - w), ' ');
  return out;
}

std::string PadLeft(std::string_view s, int width) {
  int w = CellWidth(s);
  std::string out;
  if (w < width) out.assign(static_cast<size_t>(width - w), ' ');
  out += s;
  return out;
}

}  // namespace velko::core
