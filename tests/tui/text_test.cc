#include <gtest/gtest.h>

#include "core/format.h"
#include "tui/renderer.h"
#include "tui/style.h"
#include "tui/width.h"

namespace velko::tui {
namespace {

TEST(Width, CountsCellsPerClusterAndSkipsStyles) {
  struct Case {
    std::string text;
    int cells;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"\x1b[1m\x1b[38;2;1;2;3mabc\x1b[m", 3},
      {"\x1b]2;title\x07x", 1},
      {"日本", 4},
      {"e\xcc\x81", 1},                // e + combining acute
      {"\xe2\x9c\x94\xef\xb8\x8f", 2},  // check mark + VS16
      {"\xf0\x9f\x87\xaf\xf0\x9f\x87\xb5", 2},  // regional-indicator pair
      {"╭─│…■·—›⠋█░", 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(core::Quote(c.text));
    EXPECT_EQ(Width(c.text), c.cells);
  }
}

TEST(Cut, KeepsEscapeSequencesAndWholeClusters) {
  EXPECT_EQ(Cut("abcdef", 3), "abc");
  EXPECT_EQ(Cut("abc", 5), "abc");
  EXPECT_EQ(Cut("abc", 0), "");
  // Styling after the cut survives, text does not.
  EXPECT_EQ(Cut("\x1b[1mabc\x1b[mdef\x1b[2m", 2), "\x1b[1mab\x1b[m\x1b[2m");
  // A wide character never straddles the limit.
  EXPECT_EQ(Cut("a日本", 2), "a");
  EXPECT_EQ(Cut("e\xcc\x81x", 1), "e\xcc\x81");
  // A cut inside a sequence's text never splits the sequence.
  EXPECT_EQ(Cut("ab\x1b[38;2;10;20;30mcd", 3), "ab\x1b[38;2;10;20;30mc");
}

TEST(Style, ColoursAndBold) {
  EXPECT_EQ(Style().Foreground("#83B6FF").Bold().Render("hi"), "\x1b[1m\x1b[38;2;131;182;255mhi\x1b[m");
  EXPECT_EQ(Style().Background("#202938").Render("x"), "\x1b[48;2;32;41;56mx\x1b[m");
  EXPECT_EQ(Style().Render("plain"), "plain");
  EXPECT_FALSE(ParseHex("83B6FF").has_value());
  EXPECT_FALSE(ParseHex("#12345").has_value());
}

TEST(Style, OuterBackgroundSpansInnerPieces) {
  std::string inner = Style().Foreground("#9AA6B6").Render("muted");
  std::string row = Style().Background("#202938").Render("a " + inner + " b");
  // After the inner reset the outer background is taken up again.
  EXPECT_EQ(row, "\x1b[48;2;32;41;56ma \x1b[38;2;154;166;182mmuted\x1b[m\x1b[48;2;32;41;56m b\x1b[m");
}

TEST(Style, RoundedBoxWithPaddingAndMaxWidth) {
  Style box = Style().SetBorder(RoundedBorder()).Padding(1, 2);
  EXPECT_EQ(box.Render("ab\nc"),
            "╭──────╮\n"
            "│      │\n"
            "│  ab  │\n"
            "│  c   │\n"
            "│      │\n"
            "╰──────╯");
  std::string cut = box.MaxWidth(5).Render("ab");
  for (const auto& line : SplitLines(cut)) EXPECT_LE(Width(line), 5);
}

TEST(Renderer, WritesOnlyChangedLinesAndNeverOverflows) {
  Renderer r;
  r.Resize(5, 2);
  std::string first = r.Render("hello world\nsecond\nthird");
  EXPECT_EQ(first, "\x1b[2J\x1b[Hhello\r\nsecon");
  EXPECT_EQ(r.Render("hello world\nsecond\nthird"), "");
  // Only the second line is written; the first is stepped over.
  EXPECT_EQ(r.Render("hello\nab"), "\x1b[H\r\nab\x1b[K");
  // Fewer lines than before: the rest of the screen is cleared.
  EXPECT_EQ(r.Render("hello"), "\x1b[H\r\n\x1b[J");
  r.Resize(6, 2);
  EXPECT_EQ(r.Render("hello"), "\x1b[2J\x1b[Hhello\x1b[K");
}

}  // namespace
}  // namespace velko::tui
