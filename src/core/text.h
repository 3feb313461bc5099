// White space, in the two senses the system's inputs are written with:
// ASCII white space (command output, typed fields) and Unicode white space
// (Go's strings.TrimSpace and strings.Fields, for values that peers written
// in Go compare the same way).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velko::core {

// s without leading and trailing ASCII white space: space, \t, \n, \v, \f, \r.
// Every other byte, UTF-8 white space included, is kept.
std::string_view TrimASCIISpace(std::string_view s);

// s without leading and trailing Unicode white space (the ASCII set, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000),
// as Go's TrimSpace. Only whole, well-formed characters count: a cut-off
// sequence is kept.
std::string_view TrimSpace(std::string_view s);

// The non-empty pieces of s between runs of Unicode white space, as Go's
// Fields.
std::vector<std::string> Fields(std::string_view s);

// s made safe to show in a terminal: every control character (C0, DEL, C1,
// the escape character among them) and every byte that is not part of
// well-formed UTF-8 becomes U+FFFD, so that text from outside can neither
// move the cursor, recolour, retitle or clear the screen nor start an
// escape sequence. Line feeds stay when keepNewlines is set.
std::string Printable(std::string_view s, bool keepNewlines = false);

}  // namespace velko::core
