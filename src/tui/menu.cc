/*
 * Draws a wizard screen. Render first copies the Menu with every text passed through oneLine, so
 * that input from outside can neither move the cursor nor change the width it measures. It then
 * checks that the terminal is large enough and windows the item rows around the cursor. Finally it
 * stacks the header, rows and optional blocks, each clipped to the box's inner width. The lines
 * are rendered in NewTheme's colours inside a rounded border.
 */
#include "tui/menu.h"

#include <cmath>

#include <fmt/format.h>

#include "core/format.h"
#include "tui/width.h"

namespace velko::tui {

namespace {

constexpr std::string_view kEnlarge = "Velko — enlarge terminal";
constexpr std::string_view kDefaultHelp = "↑/↓ or j/k move · Enter/→ select · ←/Esc/b back · q quit";

std::string spaces(int n) { return n > 0 ? std::string(static_cast<size_t>(n), ' ') : std::string(); }

// Accepts only SGR sequences: ESC, '[', digits and semicolons, then 'm'. "\x1b[1;31m" and "\x1b[m"
// pass, while "\x1b[2J" does not.
bool isColourSequence(std::string_view seq) {
  if (seq.size() < 3 || seq[1] != '[' || seq.back() != 'm') return false;
  return seq.substr(2, seq.size() - 3).find_first_not_of("0123456789;") == std::string_view::npos;
}

// Texts reach the screen from the server, the disk and child processes. Each
// must stay one line whose width is what it measures: line breaks and tabs
// become spaces, other control characters and every escape sequence except a
// colour change are dropped, so no text can move the cursor or talk to the
// terminal.
std::string oneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == 0x1b) {
      // The whole sequence, as long as EscapeLength measures it, is skipped whether or not it is
      // kept.
      size_t len = EscapeLength(text, i);
      std::string_view seq = text.substr(i, len);
      if (isColourSequence(seq)) out.append(seq);
      i += len;
      continue;
    }
    if (c < 0x80) {
      // DEL and the other C0 controls are dropped. Only line breaks and tabs keep a cell, as a
      // space.
      if (c == '\n' || c == '\r' || c == '\t') out.push_back(' ');
      else if (c >= 0x20 && c != 0x7f) out.push_back(text[i]);
      ++i;
      continue;
    }
    // Bytes that are not UTF-8 show as the replacement character, which is
    // also how they were measured; C1 control characters are dropped.
    auto [r, n] = core::DecodeRune(text, i);
    if (r == 0xFFFD && n == 1) out += "\uFFFD";
    else if (r > 0x9f) out.append(text.substr(i, static_cast<size_t>(n)));
    i += static_cast<size_t>(n);
  }
  return out;
}

// Each text field of a row is cleaned; Disabled is copied unchanged.
Item oneLine(const Item& item) {
  Item out = item;
  out.Key = oneLine(item.Key);
  out.Label = oneLine(item.Label);
  out.Detail = oneLine(item.Detail);
  out.State = oneLine(item.State);
  out.Marker = oneLine(item.Marker);
  return out;
}

}  // namespace

// The seven styles follow Theme's field order: Accent, Text, Muted, Good, Warn, Bad, then
// Selected, which is a background tint rather than a text colour.
Theme NewTheme(bool dark) {
  Style base;
  if (dark) {
    return Theme{base.Foreground("#83B6FF"), base.Foreground("#E8EDF4"), base.Foreground("#9AA6B6"),
                 base.Foreground("#79D89A"), base.Foreground("#F4CE79"), base.Foreground("#FF9B9B"),
                 base.Background("#202938")};
  }
  return Theme{base.Foreground("#315EA8"), base.Foreground("#20242B"), base.Foreground("#68707C"),
               base.Foreground("#147D45"), base.Foreground("#936300"), base.Foreground("#B42318"),
               base.Background("#E7EDF7")};
}

// The ellipsis takes one cell, so clip("abcdef", 4) is three cells of text plus "…". A width of 1
// leaves only the ellipsis.
std::string clip(std::string_view text, int n) {
  if (n < 1) return "";
  if (Width(text) <= n) return std::string(text);
  if (n == 1) return "…";
  return Cut(text, n - 1) + "…";
}

std::string Bar(int width, double fraction) {
  if (width < 1) return "";
  if (std::isnan(fraction) || fraction < 0) fraction = 0;
  if (fraction > 1) fraction = 1;
  // Rounds to the nearest cell: a width of 10 at 0.25 gives 2.5 + 0.5, so 3 cells are filled. NaN
  // and negatives fill none.
  int filled = static_cast<int>(width * fraction + 0.5);
  std::string out;
  for (int i = 0; i < filled; ++i) out += "█";
  for (int i = filled; i < width; ++i) out += "░";
  return out;
}

std::string Render(const Menu& raw) {
  Menu menu;
  menu.Title = oneLine(raw.Title);
  menu.Subtitle = oneLine(raw.Subtitle);
  menu.Notice = oneLine(raw.Notice);
  menu.Error = oneLine(raw.Error);
  menu.Help = oneLine(raw.Help);
  for (const auto& item : raw.Items) menu.Items.push_back(oneLine(item));
  for (const auto& d : raw.Details) menu.Details.push_back(oneLine(d));
  menu.Cursor = raw.Cursor;
  menu.Width = raw.Width;
  menu.Height = raw.Height;
  menu.Status = oneLine(raw.Status);
  menu.Dark = raw.Dark;

  // An unknown size is treated as 80 by 24.
  int w = menu.Width < 1 ? 80 : menu.Width;
  int h = menu.Height < 1 ? 24 : menu.Height;
  if (w < 24) return clip(kEnlarge, w);

  // An error hides the notice, so the notice neither appears nor takes space.
  std::string notice = menu.Error.empty() ? menu.Notice : "";
  // Each optional block costs its lines plus one blank separator, and the details cost one line
  // each.
  int extra = 0;
  if (!menu.Status.empty()) extra += 2;
  if (!notice.empty()) extra += 2;
  if (!menu.Error.empty()) extra += 2;
  if (!menu.Details.empty()) extra += static_cast<int>(menu.Details.size()) + 1;
  if (h < extra + 12) return clip(kEnlarge, w);

  Theme theme = NewTheme(menu.Dark);
  // w - 7 is the box's MaxWidth of w - 1, less one border cell and two cells of padding on each
  // side.
  int inner = w - 7;
  std::vector<std::string> lines;
  auto add = [&](const Style& style, std::string_view text) { lines.push_back(style.Render(clip(text, inner))); };

  add(theme.Accent.Bold(), "VELKO · " + menu.Title);
  add(theme.Muted, menu.Subtitle);
  lines.emplace_back();

  int n = static_cast<int>(menu.Items.size());
  int avail = h - extra - 9;
  int start = 0, end = n;
  if (n > avail) {
    // One row goes to the "Items a–b of n" line. With h = 24 and no extras, avail is 15 and
    // visible is 14. With 40 items and the cursor at 30, start is 23 and end is 37. With the
    // cursor at 38, end would pass 40, so the window becomes 26 to 40.
    int visible = avail - 1;
    start = menu.Cursor - visible / 2;
    if (start < 0) start = 0;
    end = start + visible;
    if (end > n) {
      end = n;
      start = n - visible;
    }
    add(theme.Muted, fmt::format("Items {}–{} of {}", start + 1, end, n));
  }
  for (int i = start; i < end; ++i) {
    const Item& item = menu.Items[static_cast<size_t>(i)];
    Style rowStyle = theme.Text;
    std::string prefix = "  ";
    if (i == menu.Cursor) {
      rowStyle = theme.Selected.Bold();
      prefix = "› ";
    }
    // Disabled wins over the selection colour, though the cursor mark still shows.
    if (item.Disabled) rowStyle = theme.Muted;
    std::string state = clip(item.State, 18);
    std::string marker = item.Marker.empty() ? "" : item.Marker + " ";
    // With w = 80, no marker and state "done", room is 64. A label with a detail is clipped to 32,
    // and the detail gets the rest minus the separating cell.
    int room = w - Width(marker) - Width(state) - 12;
    if (room < 4) room = 4;
    // A label shares the room with its detail; alone it has all of it.
    std::string label = clip(item.Label, item.Detail.empty() ? room : room / 2);
    std::string detail = clip(item.Detail, room - Width(label) - 1);
    std::string line = prefix + marker + item.Key + "  " + label;
    if (!detail.empty()) line += "  " + theme.Muted.Render(detail);
    if (!state.empty()) {
      // Pads so that the state ends at the inner width's right edge.
      line += spaces(w - Width(line) - Width(state) - 7);
      line += theme.Accent.Render(state);
    }
    // Padding the row to the full inner width lets the selected style's background span the whole
    // row.
    line += spaces(w - Width(line) - 7);
    lines.push_back(rowStyle.Render(clip(line, inner)));
  }
  if (!menu.Details.empty()) {
    lines.emplace_back();
    for (const auto& d : menu.Details) add(theme.Text, d);
  }
  if (!menu.Status.empty()) {
    lines.emplace_back();
    add(theme.Warn, menu.Status);
  }
  if (!notice.empty()) {
    lines.emplace_back();
    add(theme.Good, notice);
  }
  if (!menu.Error.empty()) {
    lines.emplace_back();
    add(theme.Bad, menu.Error);
  }
  lines.emplace_back();
  add(theme.Muted, menu.Help.empty() ? std::string(kDefaultHelp) : menu.Help);

  std::string body;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) body += "\n";
    body += lines[i];
  }
  Style box = Style().SetBorder(RoundedBorder()).Padding(1, 2).MaxWidth(w - 1);
  // The border takes the accent colour only when that style sets a foreground.
  if (auto fg = theme.Accent.foreground()) box = box.BorderForeground(*fg);
  return box.Render(body);
}

}  // namespace velko::tui
