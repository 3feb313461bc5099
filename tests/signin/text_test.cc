#include "signin/text.h"

#include <gtest/gtest.h>

namespace velko::signin {
namespace {

TEST(TextTest, TrimsAndSplitsAtUnicodeWhiteSpace) {
  EXPECT_EQ(trimSpace(" \t\xc2\xa0x y\xe2\x80\xa8\r\n"), "x y");
  EXPECT_EQ(trimSpace("\xe3\x80\x80"), "");
  EXPECT_EQ(trimSpace("\xe2\x80"), "\xe2\x80") << "a cut-off character is not white space";
  EXPECT_EQ(fields("a\xe2\x80\x83" "b\xc2\x85 c"), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(TextTest, LowerCasesLetters) {
  EXPECT_EQ(toLower("User@Example.COM"), "user@example.com");
  EXPECT_EQ(toLower("\xc3\x89LODIE@X.COM"), "\xc3\xa9lodie@x.com");
  EXPECT_EQ(toLower("A\xff" "B\xc3\x89"), "a\xef\xbf\xbd" "b\xc3\xa9") << "stray bytes become U+FFFD";
}

}  // namespace
}  // namespace velko::signin
