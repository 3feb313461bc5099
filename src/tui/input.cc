/*
 * Turns raw terminal input bytes into key messages and terminal reports. Decode walks the buffer
 * and hands each event to decodeEscape when it starts with ESC, otherwise to plainKey; each
 * returns the bytes it used, or kIncomplete to stop and wait for more input. CSI sequences are
 * split into a Csi by parseCsi, and csiEvent maps them to named keys with modifier prefixes or to
 * DA1 and DECRQM replies. OSC 11 replies become BackgroundColorMsg. The expired flag ends waiting:
 * a lone ESC becomes esc, and an unfinished sequence is either named or dropped.
 */
#include "tui/input.h"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/format.h"

namespace velko::tui {

namespace {

constexpr char kEsc = '\x1b';
// Zero is free to mean "wait for more", because every decoded event uses at least one byte.
constexpr size_t kIncomplete = 0;

Msg key(std::string name) { return KeyMsg{std::move(name), ""}; }

// Modifier prefix of a CSI parameter: m - 1 is a bitmask of shift (1),
// alt (2) and ctrl (4); names list them in the order ctrl, alt, shift.
std::string modifiers(int m) {
  if (m < 2) return "";
  // For example, m = 6 gives bits 5, so the prefix is "ctrl+shift+". A parameter of 0 or 1 (absent
  // or unmodified) adds nothing.
  int bits = m - 1;
  std::string out;
  if (bits & 4) out += "ctrl+";
  if (bits & 2) out += "alt+";
  if (bits & 1) out += "shift+";
  return out;
}

struct Csi {
  char prefix = 0;        // '?', '<', '=', '>' or 0
  std::vector<int> params;
  std::string intermediates;
  char final = 0;
};

// Collects ';'-separated numbers. An empty field counts as 0, so "1;;5" gives {1, 0, 5}. Bytes
// 0x20 to 0x2f are collected as intermediates, and any other byte is ignored.
Csi parseCsi(std::string_view body, char final) {
  Csi c;
  c.final = final;
  size_t i = 0;
  if (!body.empty() && (body[0] == '?' || body[0] == '<' || body[0] == '=' || body[0] == '>')) {
    c.prefix = body[0];
    i = 1;
  }
  int current = -1;
  bool sub = false;
  for (; i < body.size(); ++i) {
    char ch = body[i];
    if (ch >= '0' && ch <= '9') {
      // Digits after a ':' belong to a sub-parameter and are skipped until the next ';'.
      if (sub) continue;
      if (current < 0) current = 0;
      // Once a value reaches 100000 it takes no more digits, so a long run of digits cannot
      // overflow the int.
      if (current < 100000) current = current * 10 + (ch - '0');
    } else if (ch == ';') {
      c.params.push_back(current < 0 ? 0 : current);
      current = -1;
      sub = false;
    } else if (ch == ':') {
      sub = true;
    } else if (ch >= 0x20 && ch <= 0x2f) {
      c.intermediates.push_back(ch);
    }
  }
  // Keeps the last field. An empty body yields no parameters, while "1;" yields {1, 0}.
  if (current >= 0 || !c.params.empty()) c.params.push_back(current < 0 ? 0 : current);
  return c;
}

int param(const Csi& c, size_t i, int fallback) {
  // Zero counts as absent, so "ESC[;5A" reads the key number as the fallback.
  return i < c.params.size() && c.params[i] > 0 ? c.params[i] : fallback;
}

std::optional<std::string> tildeKey(int n) {
  switch (n) {
    case 1: case 7: return "home";
    case 4: case 8: return "end";
    case 2: return "insert";
    case 3: return "delete";
    case 5: return "pgup";
    case 6: return "pgdown";
    // The numbering skips 16 and 22: 11 to 15 give f1 to f5, 17 to 21 give f6 to f10 (so 17 is
    // f6), and 23 and 24 give f11 and f12.
    case 11: case 12: case 13: case 14: case 15: return fmt::format("f{}", n - 10);
    case 17: case 18: case 19: case 20: case 21: return fmt::format("f{}", n - 11);
    case 23: case 24: return fmt::format("f{}", n - 12);
    default: return std::nullopt;
  }
}

std::optional<std::string> letterKey(char final) {
  switch (final) {
    case 'A': return "up";
    case 'B': return "down";
    case 'C': return "right";
    case 'D': return "left";
    case 'H': return "home";
    case 'F': return "end";
    case 'P': return "f1";
    case 'Q': return "f2";
    case 'R': return "f3";
    case 'S': return "f4";
    default: return std::nullopt;
  }
}

void csiEvent(const Csi& c, std::vector<Msg>& out) {
  // '?' marks a reply rather than a key: DA1 ends in 'c', and a DECRQM reply is "?mode;value$y".
  if (c.prefix == '?') {
    if (c.final == 'c') out.push_back(DeviceAttributesMsg{});
    if (c.final == 'y' && c.intermediates == "$") out.push_back(ModeReportMsg{param(c, 0, 0), param(c, 1, 0)});
    return;
  }
  // Any other prefix, or any intermediate, makes a sequence no key is mapped to, so it is
  // swallowed without a message.
  if (c.prefix != 0 || !c.intermediates.empty()) return;
  if (c.final == 'Z') {
    out.push_back(key("shift+tab"));
    return;
  }
  if (c.final == '~') {
    // "ESC[3;5~" has params {3, 5}, and modifiers(5) gives "ctrl+", so the key is "ctrl+delete".
    if (auto name = tildeKey(param(c, 0, 0))) out.push_back(key(modifiers(param(c, 1, 1)) + *name));
    return;
  }
  // "ESC[A" has no second parameter, so the key is plain "up". "ESC[1;3A" gives "alt+up".
  if (auto name = letterKey(c.final)) out.push_back(key(modifiers(param(c, 1, 1)) + *name));
}

// Scales a 1 to 4 digit hexadecimal component to 0..1.
std::optional<double> component(std::string_view hex) {
  if (hex.empty() || hex.size() > 4) return std::nullopt;
  unsigned v = 0;
  for (char ch : hex) {
    v <<= 4;
    if (ch >= '0' && ch <= '9') v |= static_cast<unsigned>(ch - '0');
    else if (ch >= 'a' && ch <= 'f') v |= static_cast<unsigned>(ch - 'a' + 10);
    else if (ch >= 'A' && ch <= 'F') v |= static_cast<unsigned>(ch - 'A' + 10);
    else return std::nullopt;
  }
  // Divides by the largest value of that many digits, so "ffff" is 1.0 and "80" is 128 / 255 ≈
  // 0.502.
  unsigned max = (1u << (4 * hex.size())) - 1;
  return static_cast<double>(v) / max;
}

void oscEvent(std::string_view body, std::vector<Msg>& out) {
  // Only the answer to the background-colour query (OSC 11) is understood, for example
  // "11;rgb:1e1e/1e1e/2e2e".
  if (body.substr(0, 3) != "11;") return;
  body.remove_prefix(3);
  if (body.substr(0, 4) == "rgb:") body.remove_prefix(4);
  else if (body.substr(0, 5) == "rgba:") body.remove_prefix(5);
  else return;
  double rgb[3];
  // Exactly three components are read; an alpha component after a third slash is never looked at.
  for (int i = 0; i < 3; ++i) {
    size_t slash = body.find('/');
    auto v = component(body.substr(0, slash));
    if (!v) return;
    rgb[i] = *v;
    if (i < 2) {
      if (slash == std::string_view::npos) return;
      body.remove_prefix(slash + 1);
    }
  }
  out.push_back(BackgroundColorMsg{rgb[0], rgb[1], rgb[2]});
}

// The length of the UTF-8 sequence a leading byte announces (1 for a byte
// that cannot lead one).
size_t utf8Length(unsigned char b) {
  // 0xf5 to 0xff, 0xc0, 0xc1 and the continuation bytes 0x80 to 0xbf all report 1, so they are
  // consumed alone.
  if (b >= 0xf0 && b <= 0xf4) return 4;
  if (b >= 0xe0) return b <= 0xef ? 3 : 1;
  if (b >= 0xc2) return 2;
  return 1;
}

std::string controlName(unsigned char b) {
  switch (b) {
    case 0x00: return "ctrl+@";
    case 0x08: return "ctrl+h";
    case 0x09: return "tab";
    case 0x0d: return "enter";
    case 0x1c: return "ctrl+\\";
    case 0x1d: return "ctrl+]";
    case 0x1e: return "ctrl+^";
    case 0x1f: return "ctrl+_";
    case 0x7f: return "backspace";
    // Covers 0x01 to 0x1a as ctrl+a to ctrl+z; 0x1b never reaches here from Decode, because ESC
    // goes to decodeEscape.
    default: return std::string("ctrl+") + static_cast<char>('a' + b - 1);
  }
}

// One key that is not an escape sequence: a control byte or a character.
// Returns the bytes used (0 when more are needed), and the key, if any.
size_t plainKey(std::string_view s, bool expired, std::optional<KeyMsg>& k) {
  auto b = static_cast<unsigned char>(s[0]);
  if (b < 0x20 || b == 0x7f) {
    k = KeyMsg{controlName(b), ""};
    return 1;
  }
  if (b == 0x20) {
    k = KeyMsg{"space", " "};
    return 1;
  }
  size_t need = utf8Length(b);
  // A cut multi-byte character waits for its remaining bytes. Once expired, it and everything
  // after it are dropped.
  if (need > s.size()) return expired ? s.size() : kIncomplete;
  auto [r, n] = core::DecodeRune(s, 0);
  if (r == 0xFFFD && n == 1) return 1;         // not UTF-8: dropped
  // U+0080 to U+009F arrive as valid two-byte sequences and are consumed without producing a key.
  if (r >= 0x80 && r <= 0x9f) return static_cast<size_t>(n);  // C1 controls
  std::string text(s.substr(0, static_cast<size_t>(n)));
  k = KeyMsg{text, text};
  return static_cast<size_t>(n);
}

// Finds the string terminator (BEL or ESC \) of an OSC, DCS, APC, PM or SOS
// string whose body starts at `from`; npos when it has not arrived.
std::pair<size_t, size_t> findTerminator(std::string_view s, size_t from) {
  for (size_t j = from; j < s.size(); ++j) {
    if (s[j] == '\a') return {j, 1};
    if (s[j] == kEsc && j + 1 < s.size() && s[j + 1] == '\\') return {j, 2};
  }
  return {std::string_view::npos, 0};
}

// Decodes one event that starts with ESC: CSI, SS3, the five string types, ESC ESC, or alt plus a
// plain key. It returns the bytes used, or kIncomplete while the event may still grow and expired
// is false.
size_t decodeEscape(std::string_view s, bool expired, std::vector<Msg>& out) {
  if (s.size() == 1) {
    if (!expired) return kIncomplete;
    out.push_back(key("esc"));
    return 1;
  }
  char kind = s[1];
  if (kind == '[') {
    size_t j = 2;
    while (j < s.size()) {
      auto c = static_cast<unsigned char>(s[j]);
      // Parameter and intermediate bytes are skipped until the first final byte (0x40 to 0x7e).
      if (c >= 0x40 && c <= 0x7e) break;
      if (c < 0x20) break;  // not a CSI after all
      ++j;
    }
    // An expired "ESC [" alone is alt+[; a longer unfinished CSI is dropped whole.
    if (j >= s.size()) {
      if (!expired) return kIncomplete;
      if (s.size() == 2) {
        out.push_back(key("alt+["));
        return 2;
      }
      return s.size();
    }
    // Consumes only the bytes before the control byte, so that byte is decoded on its own next.
    if (static_cast<unsigned char>(s[j]) < 0x20) return j;  // drop the broken prefix
    std::string_view body = s.substr(2, j - 2);
    // Bracketed paste: the content runs to "ESC[201~". When expired with no end marker, everything
    // received becomes the paste.
    if (body == "200" && s[j] == '~') {
      constexpr std::string_view kEnd = "\x1b[201~";
      size_t start = j + 1;
      size_t end = s.find(kEnd, start);
      if (end == std::string_view::npos && !expired) return kIncomplete;
      size_t stop = end == std::string_view::npos ? s.size() : end;
      std::string text(s.substr(start, stop - start));
      out.push_back(KeyMsg{"[" + text + "]", text, true});
      // Consumes the end marker as well, so it is not decoded again as a key.
      return end == std::string_view::npos ? s.size() : end + kEnd.size();
    }
    csiEvent(parseCsi(body, s[j]), out);
    return j + 1;
  }
  if (kind == 'O') {
    if (s.size() == 2) {
      if (!expired) return kIncomplete;
      out.push_back(key("alt+O"));
      return 2;
    }
    // SS3 ("ESC O x") carries no modifiers. All three bytes are used even when x names no key.
    if (auto name = letterKey(s[2])) out.push_back(key(*name));
    return 3;
  }
  // OSC, DCS, APC, PM and SOS strings are skipped up to their terminator, and only an OSC body is
  // interpreted.
  if (kind == ']' || kind == 'P' || kind == '_' || kind == '^' || kind == 'X') {
    auto [at, len] = findTerminator(s, 2);
    if (at == std::string_view::npos) {
      if (!expired) return kIncomplete;
      if (s.size() == 2) {
        out.push_back(key(std::string("alt+") + kind));
        return 2;
      }
      return s.size();
    }
    if (kind == ']') oscEvent(s.substr(2, at - 2), out);
    return at + len;
  }
  // Only the first ESC is used, so the second can begin a sequence of its own on the next pass.
  if (kind == kEsc) {
    out.push_back(key("esc"));
    return 1;
  }
  std::optional<KeyMsg> k;
  size_t used = plainKey(s.substr(1), expired, k);
  if (used == kIncomplete) return kIncomplete;
  // An alt key inserts nothing, so its text is empty. A dropped byte after ESC still consumes the
  // ESC with it.
  if (k) out.push_back(KeyMsg{"alt+" + k->name, ""});
  return used + 1;
}

}  // namespace

// consumed stops before the first incomplete event, so the caller keeps bytes[consumed..] and
// prepends them to the next read.
Decoded Decode(std::string_view bytes, bool expired) {
  Decoded d;
  size_t i = 0;
  while (i < bytes.size()) {
    std::string_view rest = bytes.substr(i);
    size_t used;
    if (rest[0] == kEsc) {
      used = decodeEscape(rest, expired, d.msgs);
    } else {
      std::optional<KeyMsg> k;
      used = plainKey(rest, expired, k);
      if (k) d.msgs.push_back(std::move(*k));
    }
    if (used == kIncomplete) break;
    i += used;
  }
  d.consumed = i;
  return d;
}

}  // namespace velko::tui
