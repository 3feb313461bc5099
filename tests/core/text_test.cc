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

}  // namespace
}  // namespace velko::core
