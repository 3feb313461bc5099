/*
 * Checks that toLower folds letters in plain ASCII and in escaped non-ASCII input, and how it
 * treats bytes that form no valid sequence.
 */
#include "signin/text.h"

#include <gtest/gtest.h>

namespace velko::signin {
namespace {

TEST(TextTest, LowerCasesLetters) {
  EXPECT_EQ(toLower("User@Example.COM"), "user@example.com");
  EXPECT_EQ(toLower("\xc3\x89LODIE@X.COM"), "\xc3\xa9lodie@x.com");
  EXPECT_EQ(toLower("A\xff" "B\xc3\x89"), "a\xef\xbf\xbd" "b\xc3\xa9") << "stray bytes become U+FFFD";
}

}  // namespace
}  // namespace velko::signin
