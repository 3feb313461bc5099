/*
 * Checks the menu drawing functions Bar, clip and Render. Most checks read the screen as plain
 * text after StripStyles, and a few look at the raw escape sequences for colours. rows builds a
 * titled, dark, 80x24 menu with numbered items. Each test then changes fields such as Width,
 * Height, Cursor, Disabled, Notice, Error, Status or Dark before calling Render. The cases cover
 * the too-small message, the default size, the scrolling row window, cursor highlighting, error
 * over notice, the two themes, and outside text that holds control characters.
 */
#include "tui/menu.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/format.h"
#include "tui/width.h"

namespace velko::tui {
namespace {

// Removes all styling before splitting, so line contents and widths are compared as the terminal
// would show them.
std::vector<std::string> plainLines(const std::string& screen) { return SplitLines(StripStyles(screen)); }

// Matches against the unstyled screen, so the text may cross style changes in the raw output.
bool contains(const std::string& screen, const std::string& text) {
  return StripStyles(screen).find(text) != std::string::npos;
}

// Keys and labels start at 1, so item i carries key "i+1" and label "row<i+1>". Later checks end
// labels with a space, as in "row1 ", so "row1" cannot match inside "row14".
Menu rows(int n) {
  Menu m;
  m.Title = "PLAN";
  m.Subtitle = "sub";
  for (int i = 0; i < n; ++i) {
    Item it;
    it.Key = std::to_string(i + 1);
    it.Label = "row" + std::to_string(i + 1);
    m.Items.push_back(it);
  }
  m.Width = 80;
  m.Height = 24;
  m.Dark = true;
  return m;
}

TEST(Bar, FillsByRoundedShare) {
  struct Case {
    int width;
    double fraction;
    int filled;
  } cases[] = {{8, 0.5, 4}, {8, 1.7, 8}, {24, 0.02, 0}, {8, 0.0625, 1}, {8, -1, 0}, {8, std::nan(""), 0}, {3, 1, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " " + std::to_string(c.fraction));
    std::string want;
    for (int i = 0; i < c.filled; ++i) want += "█";
    for (int i = c.filled; i < c.width; ++i) want += "░";
    EXPECT_EQ(Bar(c.width, c.fraction), want);
  }
  // A zero width gives an empty bar whatever the fraction.
  EXPECT_EQ(Bar(0, 0.5), "");
}

TEST(Clip, CutsWithEllipsis) {
  EXPECT_EQ(clip("abcdef", 0), "");
  EXPECT_EQ(clip("abcdef", 6), "abcdef");
  // With a limit of 1 only the ellipsis fits. With 4, three letters and the ellipsis fill the four
  // cells.
  EXPECT_EQ(clip("abcdef", 1), "…");
  EXPECT_EQ(clip("abcdef", 4), "abc…");
  // Styling sequences survive the cut.
  EXPECT_EQ(clip("\x1b[1mabcdef\x1b[m", 3), "\x1b[1mab\x1b[m…");
}

TEST(Render, NarrowOrShortTerminalAsksForMoreRoom) {
  Menu m = rows(3);
  m.Width = 23;
  // These cases bound the smallest menu at 24 columns by 12 rows. At 23 columns the notice is
  // clipped to 23 cells with an ellipsis, and at 11 rows it shows whole because 80 columns are
  // free.
  EXPECT_EQ(Render(m), "Velko — enlarge termin…");
  m.Width = 24;
  EXPECT_TRUE(contains(Render(m), "VELKO · PLAN"));
  m.Width = 80;
  m.Height = 11;
  EXPECT_EQ(Render(m), "Velko — enlarge terminal");
  m.Height = 12;
  EXPECT_TRUE(contains(Render(m), "VELKO · PLAN"));
}

TEST(Render, UnknownSizeIs80By24AndBoxFillsTheWidth) {
  Menu m = rows(3);
  // A size of zero means the size is unknown and is drawn as 80x24. Every line is 79 cells, so the
  // last column stays unused.
  m.Width = 0;
  m.Height = 0;
  auto lines = plainLines(Render(m));
  for (const auto& l : lines) EXPECT_EQ(Width(l), 79) << l;
  // The top edge is a corner, 77 dashes and a corner, which makes 79 cells.
  EXPECT_EQ(lines.front(), "╭" + [] { std::string s; for (int i = 0; i < 77; ++i) s += "─"; return s; }() + "╮");
  EXPECT_EQ(lines[2], "│  VELKO · PLAN" + std::string(63, ' ') + "│");
}

TEST(Render, RowWindowFollowsTheCursor) {
  struct Case {
    int cursor;
    std::string items;
    std::string first, last;
  } cases[] = {
      {0, "Items 1–14 of 40", "row1 ", "row14 "},
      {29, "Items 23–36 of 40", "row23 ", "row36 "},
      {39, "Items 27–40 of 40", "row27 ", "row40 "},
  };
  // Fourteen rows fit at 80x24. With cursor 29 (row30) the window starts at row23, which puts the
  // cursor 7 rows below the top. With cursor 39 the window is held against the end and shows rows
  // 27 to 40.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cursor);
    Menu m = rows(40);
    m.Cursor = c.cursor;
    auto lines = plainLines(Render(m));
    ASSERT_GE(lines.size(), 24u);
    EXPECT_EQ(lines.size(), 24u);
    EXPECT_NE(lines[5].find(c.items), std::string::npos) << lines[5];
    EXPECT_NE(lines[6].find(c.first), std::string::npos) << lines[6];
    EXPECT_NE(lines[19].find(c.last), std::string::npos) << lines[19];
  }
}

TEST(Render, CursorRowPrefixHighlightAndDisabledRows) {
  Menu m = rows(2);
  m.Items[1].Disabled = true;
  m.Items[0].Detail = "explains";
  m.Items[0].State = "a state that is far too long";
  std::string screen = Render(m);
  auto lines = plainLines(screen);
  // The cursor row gets the "› " prefix, and its State is clipped with an ellipsis. Spaces pad the
  // row so it still ends at cell 79. The disabled row without the cursor has no prefix and no
  // detail.
  EXPECT_EQ(lines[5], "│  › 1  row1  explains" + std::string(36, ' ') + "a state that is f…  │");
  EXPECT_EQ(lines[6], "│    2  row2" + std::string(66, ' ') + "│");
  // The cursor row carries the selection background across the inner
  // pieces; dark theme.
  EXPECT_NE(screen.find("\x1b[1m\x1b[48;2;32;41;56m› 1  row1  "), std::string::npos);
  // After an inner reset the row puts bold and the selection background back on, so the highlight
  // runs on past the inner pieces.
  EXPECT_NE(screen.find("\x1b[m\x1b[1m\x1b[48;2;32;41;56m"), std::string::npos);

  // A disabled row under the cursor keeps the prefix but is drawn muted.
  m.Cursor = 1;
  screen = Render(m);
  EXPECT_NE(StripStyles(screen).find("› 2  row2"), std::string::npos);
  // When the cursor is on a disabled row, the selection background appears nowhere on screen, and
  // the prefix and label take the muted foreground.
  EXPECT_EQ(screen.find("\x1b[48;2;32;41;56m"), std::string::npos);
  EXPECT_NE(screen.find("\x1b[38;2;154;166;182m› 2  row2"), std::string::npos);
}

TEST(Render, ErrorHidesNoticeAndItsRoom) {
  // Forty rows with both texts set, so the window shrinks only by the room the error takes.
  Menu m = rows(40);
  m.Notice = "good news";
  m.Error = "bad news";
  std::string screen = Render(m);
  EXPECT_FALSE(contains(screen, "good news"));
  EXPECT_TRUE(contains(screen, "bad news"));
  // Only the error's two lines are reserved: 12 rows shown.
  EXPECT_TRUE(contains(screen, "Items 1–12 of 40"));
}

TEST(Render, ThemesAndDefaultHelp) {
  Menu m = rows(1);
  m.Status = "⠋ Working…";
  std::string dark = Render(m);
  EXPECT_NE(dark.find("\x1b[38;2;131;182;255m╭"), std::string::npos);  // accent border
  EXPECT_NE(dark.find("\x1b[38;2;244;206;121m⠋ Working…"), std::string::npos);
  // No help text is set in rows(), so this key summary is the default line.
  EXPECT_TRUE(contains(dark, "↑/↓ or j/k move · Enter/→ select · ←/Esc/b back · q quit"));
  // Turning Dark off changes the border and status colours and the selection background all at
  // once.
  m.Dark = false;
  std::string light = Render(m);
  EXPECT_NE(light.find("\x1b[38;2;49;94;168m╭"), std::string::npos);
  EXPECT_NE(light.find("\x1b[38;2;147;99;0m⠋ Working…"), std::string::npos);
  EXPECT_NE(light.find("\x1b[48;2;231;237;247m"), std::string::npos);
}

// Texts from outside (an error with a child's output, a label from the
// manifest) can hold line breaks, tabs and escape sequences. Each stays one
// line of its measured width and cannot talk to the terminal.
TEST(Render, ControlCharactersInTextsStayOnOneLine) {
  struct Case {
    std::string name;
    void (*set)(Menu&, const std::string&);
  };
  // The text mixes a newline, a carriage return, a tab, an OSC title sequence ended by BEL, a
  // clear-screen CSI, DEL, a two-byte UTF-8 C1 control and a lone 0xff byte.
  const std::string hostile = "first\nsecond\r\tthird\x1b]2;pwned\a\x1b[2J\x07\x7f\xc2\x9b" "31m end\xff";
  const Case cases[] = {
      {"error", [](Menu& m, const std::string& t) { m.Error = t; }},
      {"notice", [](Menu& m, const std::string& t) { m.Notice = t; }},
      {"detail line", [](Menu& m, const std::string& t) { m.Details = {t}; }},
      {"row label", [](Menu& m, const std::string& t) { m.Items[0].Label = t; }},
      {"row detail", [](Menu& m, const std::string& t) { m.Items[0].Detail = t; }},
      {"row state", [](Menu& m, const std::string& t) { m.Items[0].State = t; }},
      {"subtitle", [](Menu& m, const std::string& t) { m.Subtitle = t; }},
  };
  // Each case is compared with the same menu holding "plain" in that field, so the line breaks in
  // the text must not add lines. Width 200 leaves room for the whole cleaned text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Menu clean = rows(2);
    c.set(clean, "plain");
    Menu m = rows(2);
    m.Width = 200;
    clean.Width = 200;
    c.set(m, hostile);
    std::string screen = Render(m);
    EXPECT_EQ(plainLines(screen).size(), plainLines(Render(clean)).size()) << screen;
    for (const auto& line : plainLines(screen)) EXPECT_LE(Width(line), 199) << line;
    // None of these control bytes or sequences may reach the output in any field.
    for (std::string bad : {"\x1b]", "\x1b[2J", "\a", "\t", "\r", "\x7f", "\xc2\x9b", "\xff"}) {
      EXPECT_EQ(screen.find(bad), std::string::npos) << core::Quote(bad);
    }
    if (c.name != "row state") {
      // Per this expectation, the newline, the carriage return and the tab each become one space,
      // and the escape sequences, BEL, DEL and the C1 control are dropped. "31m end" stays as
      // plain text, and the bad byte becomes U+FFFD. The row state case is left out of this
      // full-text check.
      EXPECT_TRUE(contains(screen, "first second  third31m end\uFFFD")) << screen;
    }
  }
  // Colour changes inside a text (the text field's cursor) are kept.
  Menu m = rows(1);
  // A reverse-video SGR pair inside a detail line passes through unchanged.
  m.Details = {"Email: \x1b[7mx\x1b[m"};
  EXPECT_NE(Render(m).find("\x1b[7mx\x1b[m"), std::string::npos);
}

}  // namespace
}  // namespace velko::tui
