#include "core/text.h"

#include <gtest/gtest.h>

#include "core/format.h"

namespace velko::core {
namespace {

TEST(TextTest, TrimsASCIIWhiteSpaceOnly) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {" \t\n\v\f\rx y\r\n", "x y"},
      {"   ", ""},
      {"", ""},
      {"\xc2\xa0x\xe3\x80\x80", "\xc2\xa0x\xe3\x80\x80"},  // Unicode white space is text here
      {"\x85x\xa0", "\x85x\xa0"},                          // so are stray high bytes
  };
  for (const auto& c : cases) EXPECT_EQ(TrimASCIISpace(c.in), c.want) << Quote(c.in);
}

TEST(TextTest, TrimsAndSplitsAtUnicodeWhiteSpace) {
  EXPECT_EQ(TrimSpace(" \t\xc2\xa0x y\xe2\x80\xa8\r\n"), "x y");
  EXPECT_EQ(TrimSpace("\xe3\x80\x80"), "");
  EXPECT_EQ(TrimSpace("\xe2\x80"), "\xe2\x80") << "a cut-off character is not white space";
  EXPECT_EQ(TrimSpace("x\xe2\x80\x80\xe2\x80"), "x\xe2\x80\x80\xe2\x80");
  EXPECT_EQ(Fields("a\xe2\x80\x83" "b\xc2\x85 c"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(Fields(" \xe1\x9a\x80 ").empty());
}

TEST(TextTest, PrintableLeavesNoWayToDriveTheTerminal) {
  const std::string r = "\xEF\xBF\xBD";
  struct {
    std::string in, want;
    bool keepNewlines = false;
  } cases[] = {
      {"2.0.0", "2.0.0"},
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80"},
      {"\x1B]0;owned\x07", r + "]0;owned" + r},           // window title
      {"\x1B[2J\x1B[31mred", r + "[2J" + r + "[31mred"},  // clear, colour
      {"a\tb\rc\x7F", "a" + r + "b" + r + "c" + r},
      {"\xC2\x9B" "31m", r + "31m"},                       // C1 control sequence introducer
      {"\x9B" "31m", r + "31m"},                           // the same as a lone byte
      {"\xC2\xA0x", "\xC2\xA0x"},                          // no-break space is printable
      {"\xE0\x80\xAF", r + r + r},                        // overlong
      {"line\nnext", "line" + r + "next"},
      {"line\nnext", "line\nnext", true},
      {std::string("nul\0", 4), "nul" + r},
  };
  for (const auto& c : cases) EXPECT_EQ(Printable(c.in, c.keepNewlines), c.want) << c.in;
}

}  // namespace
}  // namespace velko::core
