// Styles: values that draw text with colours, bold, a border, padding and a
// maximum width, as ANSI truecolor sequences.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velko::tui {

struct RGB {
  int r = 0, g = 0, b = 0;
};

// "#RRGGBB" (or "#RGB") to a colour; nothing for any other text.
std::optional<RGB> ParseHex(std::string_view hex);

struct Border {
  std::string top, bottom, left, right;
  std::string topLeft, topRight, bottomLeft, bottomRight;
};

// "─" and "│" edges with rounded corners.
Border RoundedBorder();

class Style {
 public:
  // Setters return a changed copy, so styles can be built in one expression.
  Style Foreground(std::string_view hex) const;
  Style Background(std::string_view hex) const;
  Style Bold(bool on = true) const;
  Style SetBorder(Border border) const;
  Style BorderForeground(std::string_view hex) const;
  Style BorderForeground(RGB colour) const;
  // Blank lines above and below, blank cells left and right.
  Style Padding(int vertical, int horizontal) const;
  // Every drawn line, border included, is cut to this many cells.
  Style MaxWidth(int cells) const;

  std::optional<RGB> foreground() const { return fg_; }
  std::optional<RGB> background() const { return bg_; }

  // Draws text. Each line is wrapped in this style's colours; where a
  // styled piece inside the text resets the attributes, this style's are
  // taken up again, so an outer background spans inner pieces. With padding
  // or a border the lines are first made equally wide.
  std::string Render(std::string_view text) const;

 private:
  std::string sgr() const;
  std::string paint(std::string_view line) const;

  std::optional<RGB> fg_, bg_, borderFg_;
  bool bold_ = false;
  std::optional<Border> border_;
  int padV_ = 0, padH_ = 0;
  int maxWidth_ = 0;
};

}  // namespace velko::tui
