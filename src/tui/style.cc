/*
 * Builds ANSI text from Style values, whose setters each copy the style and change one field.
 * Render splits text into lines and pads them to a common width when padding or a border is set.
 * It then wraps each line in the style's SGR codes via paint, adds coloured border lines, and
 * finally cuts every line to maxWidth_. ParseHex turns hex strings into RGB, and a string it
 * cannot parse clears that colour.
 */
#include "tui/style.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "tui/width.h"

namespace velko::tui {

namespace {

constexpr std::string_view kReset = "\x1b[m";

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// base is 38 for a foreground or 48 for a background; RGB{255,0,0} with 38 gives
// \x1b[38;2;255;0;0m.
std::string colour(int base, const RGB& c) {
  return fmt::format("\x1b[{};2;{};{};{}m", base, c.r, c.g, c.b);
}

// Replaces every full reset inside s by a reset followed by `again`.
std::string reapplyAfterResets(std::string_view s, std::string_view again) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '\x1b') {
      size_t len = EscapeLength(s, i);
      std::string_view seq = s.substr(i, len);
      out.append(seq);
      // Only the bare \x1b[m and \x1b[0m forms count as a full reset here; other sequences are
      // copied unchanged.
      if (seq == "\x1b[m" || seq == "\x1b[0m") out.append(again);
      i += len;
      continue;
    }
    out.push_back(s[i]);
    ++i;
  }
  return out;
}

}  // namespace

std::optional<RGB> ParseHex(std::string_view hex) {
  if (hex.empty() || hex[0] != '#') return std::nullopt;
  hex.remove_prefix(1);
  std::vector<int> d;
  for (char c : hex) {
    int v = hexDigit(c);
    if (v < 0) return std::nullopt;
    d.push_back(v);
  }
  // Two digits per channel: "#1a2b3c" gives 1*16+10 = 26, then 43 and 60.
  if (d.size() == 6) return RGB{d[0] * 16 + d[1], d[2] * 16 + d[3], d[4] * 16 + d[5]};
  // Each short digit is doubled: "#f80" gives 15*17 = 255, 8*17 = 136 and 0.
  if (d.size() == 3) return RGB{d[0] * 17, d[1] * 17, d[2] * 17};
  return std::nullopt;
}

Border RoundedBorder() { return Border{"─", "─", "│", "│", "╭", "╮", "╰", "╯"}; }

Style Style::Foreground(std::string_view hex) const {
  Style s = *this;
  s.fg_ = ParseHex(hex);
  return s;
}
Style Style::Background(std::string_view hex) const {
  Style s = *this;
  s.bg_ = ParseHex(hex);
  return s;
}
Style Style::Bold(bool on) const {
  Style s = *this;
  s.bold_ = on;
  return s;
}
Style Style::SetBorder(Border border) const {
  Style s = *this;
  s.border_ = std::move(border);
  return s;
}
Style Style::BorderForeground(std::string_view hex) const {
  Style s = *this;
  s.borderFg_ = ParseHex(hex);
  return s;
}
Style Style::BorderForeground(RGB colour) const {
  Style s = *this;
  s.borderFg_ = colour;
  return s;
}
Style Style::Padding(int vertical, int horizontal) const {
  Style s = *this;
  // Negative amounts are treated as 0.
  s.padV_ = std::max(0, vertical);
  s.padH_ = std::max(0, horizontal);
  return s;
}
Style Style::MaxWidth(int cells) const {
  Style s = *this;
  s.maxWidth_ = std::max(0, cells);
  return s;
}

std::string Style::sgr() const {
  std::string out;
  if (bold_) out += "\x1b[1m";
  if (fg_) out += colour(38, *fg_);
  if (bg_) out += colour(48, *bg_);
  return out;
}

std::string Style::paint(std::string_view line) const {
  std::string on = sgr();
  // An unstyled line is returned as is, with no reset added.
  if (on.empty()) return std::string(line);
  return on + reapplyAfterResets(line, on) + std::string(kReset);
}

std::string Style::Render(std::string_view text) const {
  std::vector<std::string> lines = SplitLines(text);
  bool block = border_ || padV_ > 0 || padH_ > 0;
  int inner = 0;
  if (block) {
    // inner is the widest line plus padding on both sides; lines of 3 and 5 cells with padH_ 1
    // give 7.
    for (const auto& l : lines) inner = std::max(inner, Width(l));
    inner += 2 * padH_;
    std::vector<std::string> padded;
    std::string blank(static_cast<size_t>(inner), ' ');
    for (int i = 0; i < padV_; ++i) padded.push_back(blank);
    std::string side(static_cast<size_t>(padH_), ' ');
    for (const auto& l : lines) {
      // Lines narrower than the widest are filled with spaces before the right padding, so every
      // padded line is inner cells wide.
      int fill = inner - 2 * padH_ - Width(l);
      padded.push_back(side + l + std::string(static_cast<size_t>(std::max(0, fill)), ' ') + side);
    }
    for (int i = 0; i < padV_; ++i) padded.push_back(blank);
    lines = std::move(padded);
  }
  for (auto& l : lines) l = paint(l);
  if (border_) {
    const Border& b = *border_;
    auto edge = [&](std::string_view s) {
      if (!borderFg_) return std::string(s);
      return colour(38, *borderFg_) + std::string(s) + std::string(kReset);
    };
    std::string horizontalTop, horizontalBottom;
    // The top and bottom edges repeat their edge string inner times, so they match the width of
    // the padded lines.
    for (int i = 0; i < inner; ++i) {
      horizontalTop += b.top;
      horizontalBottom += b.bottom;
    }
    std::vector<std::string> boxed;
    boxed.push_back(edge(b.topLeft + horizontalTop + b.topRight));
    for (const auto& l : lines) boxed.push_back(edge(b.left) + l + edge(b.right));
    boxed.push_back(edge(b.bottomLeft + horizontalBottom + b.bottomRight));
    lines = std::move(boxed);
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    // The cut is applied after the border is added, so a maxWidth_ narrower than the box also cuts
    // the right border and corners.
    out += maxWidth_ > 0 ? Cut(lines[i], maxWidth_) : lines[i];
  }
  return out;
}

}  // namespace velko::tui
