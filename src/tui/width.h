// Display width and cutting of styled text, in terminal cells.
//
// Text may hold styling escape sequences (SGR, OSC); they take no cells.
// Widths are counted per grapheme cluster: the widest code point of a
// cluster, and 2 for a cluster holding VS16 or a regional-indicator pair.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velko::tui {

// Width of s in cells, escape sequences skipped.
int Width(std::string_view s);

// The widest line of s (lines split at '\n').
int BlockWidth(std::string_view s);

// The longest prefix of s at most n cells wide. Escape sequences after the
// cut are kept (without the text between them), so that a reset at the end
// of a styled piece still switches the style off. A wide cluster that would
// straddle the limit is left out whole.
std::string Cut(std::string_view s, int n);

// s without escape sequences.
std::string StripStyles(std::string_view s);

// Splits at '\n'; an empty text is one empty line.
std::vector<std::string> SplitLines(std::string_view s);

// The length of the escape sequence that starts at s[i] (s[i] is ESC). An
// unterminated sequence runs to the end of s.
size_t EscapeLength(std::string_view s, size_t i);

}  // namespace velko::tui
