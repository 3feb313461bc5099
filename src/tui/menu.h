// The wizard's one way of drawing a screen: a rounded box filling the
// terminal's width with a header, a subtitle, a scrolling list of rows with
// a cursor, detail lines, a busy line, a notice or an error, and a help line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tui/style.h"

namespace velko::tui {

// One row.
struct Item {
  std::string Key;     // short column before the label: a number, ">" or a blank
  std::string Label;
  std::string Detail;  // drawn muted after the label
  std::string State;   // right-hand column, in the accent colour
  std::string Marker;  // check box before the key ("[x]", "[ ]", "[■]"), or empty
  bool Disabled = false;
};

// Everything Render draws.
struct Menu {
  std::string Title;
  std::string Subtitle;
  std::string Notice;  // positive message, or empty
  std::string Error;   // error message, or empty; hides Notice
  std::string Help;    // empty means the default help
  std::vector<Item> Items;
  std::vector<std::string> Details;
  int Cursor = 0;
  int Width = 0, Height = 0;  // below 1: unknown
  std::string Status;         // the busy line, or empty
  bool Dark = false;
};

// The palette for a dark or a light background.
struct Theme {
  Style Accent, Text, Muted, Good, Warn, Bad, Selected;
};

Theme NewTheme(bool dark);

// The whole screen, lines joined by "\n".
std::string Render(const Menu& menu);

// text no wider than n cells, an ellipsis marking a cut.
std::string clip(std::string_view text, int n);

// A progress bar of exactly width cells.
std::string Bar(int width, double fraction);

}  // namespace velko::tui
