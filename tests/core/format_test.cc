/*
 * Tests the text helpers. Quote and QuoteRune escape text the way the test names describe. PlusV
 * renders name:value pairs, and FormatFixed prints a fixed number of decimals by rounding the
 * exact binary value. CellWidth, PadRight and PadLeft measure and pad by terminal cells, and
 * AppendRune and DecodeRune handle UTF-8. Each test is a table of inputs and their exact expected
 * output.
 */
#include "core/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velko::core {
namespace {

TEST(Format, QuoteMatchesGoPercentQ) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\" \\ 'there'", R"("say \"hi\" \\ 'there'")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1b", 3), R"("\x00\x01\x1b")"},
      {"\x7f", R"("\x7f")"},
      {"\xc2\x80", R"("\u0080")"},                       // C1 control
      {"soft\xc2\xadhyphen", R"("soft\u00adhyphen")"},    // U+00AD is a format character
      {"no\xc2\xa0" "break", R"("no\u00a0break")"},       // only the ASCII space is printable
      {"caf\xc3\xa9 \xe2\x80\x94 \xe6\x97\xa5\xe6\x9c\xac", "\"caf\xc3\xa9 \xe2\x80\x94 \xe6\x97\xa5\xe6\x9c\xac\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},         // emoji stays as it is
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},            // U+E0001 language tag
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},            // private use
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},               // a real U+FFFD is printable
      {"bad\xff", R"("bad\xff")"},
      {"\xc0\x80", R"("\xc0\x80")"},                      // overlong NUL
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},              // encoded surrogate
      {"\xe2\x98", R"("\xe2\x98")"},                      // truncated sequence
      {"\xe2(x", R"("\xe2(x")"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(Quote(in), want);
  }
}

TEST(Format, QuoteRuneUsesSingleQuotes) {
  // QuoteRune escapes the single quote but not the double quote. Code points that are not valid, a
  // surrogate or anything past the Unicode range, are replaced by U+FFFD, which prints raw.
  const std::pair<char32_t, std::string> cases[] = {
      {U'3', "'3'"},         {U'\n', R"('\n')"},     {U'\'', R"('\'')"},     {U'"', "'\"'"},
      {U'\\', R"('\\')"},    {0, R"('\x00')"},       {0x7f, R"('\x7f')"},    {U'\u00e9', "'\xc3\xa9'"},
      {0xad, R"('\u00ad')"}, {0x1F600, "'\xf0\x9f\x98\x80'"},                {0xE0001, R"('\U000e0001')"},
      {0xD800, "'\xef\xbf\xbd'"},                    {0x110000, "'\xef\xbf\xbd'"},
  };
  for (const auto& [r, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(QuoteRune(r), want);
  }
}

TEST(Format, PlusV) {
  // Pairs are joined with spaces inside braces, in the given order. An empty value leaves nothing
  // after its colon, and no pairs give "{}".
  EXPECT_EQ(PlusV({{"CtxSize", "0"}, {"Parallel", "1"}, {"CacheRAM", "0"}}), "{CtxSize:0 Parallel:1 CacheRAM:0}");
  EXPECT_EQ(PlusV({{"Name", ""}, {"On", "true"}}), "{Name: On:true}");
  EXPECT_EQ(PlusV({}), "{}");
}

TEST(Format, FormatFixedRoundsTheExactBinaryValueHalfToEven) {
  // Halves are decided on the stored binary value, so 0.35, stored just below a half, rounds down.
  // A negative value that rounds to zero keeps its sign, as in "-0.0".
  const std::tuple<double, int, std::string> cases[] = {
      {0.25, 1, "0.2"},   // exactly a half: to even
      {0.75, 1, "0.8"},   // exactly a half: to even
      {0.35, 1, "0.3"},   // 0.34999999999999997779...
      {0.45, 1, "0.5"},   // 0.45000000000000001110...
      {2.5, 0, "2"},
      {3.5, 0, "4"},
      {-0.25, 1, "-0.2"},
      {-0.04, 1, "-0.0"},
      {1.05, 1, "1.1"},   // 1.0500000000000000444...
      {1023.95, 1, "1024.0"},  // 1023.95000000000004547...
      {1536.0 / 1024.0, 1, "1.5"},
      {12345678.0, 0, "12345678"},
      {std::ldexp(1.0, 70), 0, "1180591620717411303424"},  // every digit of the binary value
  };
  for (const auto& [v, prec, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(FormatFixed(v, prec), want);
  }
  // Longer than any small buffer.
  EXPECT_EQ(FormatFixed(1e300, 2).size(), 304u);
  EXPECT_EQ(FormatFixed(1e300, 2).substr(0, 20), "10000000000000000525");
  EXPECT_EQ(FormatFixed(std::nan(""), 1), "NaN");
  EXPECT_EQ(FormatFixed(std::numeric_limits<double>::infinity(), 1), "+Inf");
  EXPECT_EQ(FormatFixed(-std::numeric_limits<double>::infinity(), 1), "-Inf");
  // -1e308 * 10 overflows to negative infinity, which prints like any infinity.
  EXPECT_EQ(FormatFixed(-1e308 * 10, 1), "-Inf");
  // A negative precision acts as zero decimals, and 1.5 then rounds half to even, to 2.
  EXPECT_EQ(FormatFixed(1.5, -3), "2");
}

TEST(Format, PaddingCountsDisplayCells) {
  const std::pair<std::string, int> widths[] = {
      {"", 0},
      {"abc", 3},
      {"a\xe2\x80\x94" "b", 3},                        // em dash: one cell
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", 6},     // CJK: two cells each
      {"e\xcc\x81", 1},                                // e + combining acute
      {"\xf0\x9f\x98\x80", 2},                         // emoji: two cells
      {"x\xff", 2},                                    // an invalid byte: one cell
  };
  for (const auto& [s, cells] : widths) {
    SCOPED_TRACE(s);
    EXPECT_EQ(CellWidth(s), cells);
  }
  // The sample text is 14 cells wide, the dash counting as one, so padding to 16 adds 2 spaces.
  EXPECT_EQ(PadRight("Mirevant \xe2\x80\x94 app", 16), "Mirevant \xe2\x80\x94 app" + std::string(2, ' '));
  // Two CJK characters fill 4 cells, so width 5 needs one space.
  EXPECT_EQ(PadRight("\xe6\x97\xa5\xe6\x9c\xac", 5), "\xe6\x97\xa5\xe6\x9c\xac ");
  EXPECT_EQ(PadLeft("\xe6\x97\xa5\xe6\x9c\xac", 5), " \xe6\x97\xa5\xe6\x9c\xac");
  EXPECT_EQ(PadRight("too long", 3), "too long") << "never cut";
  EXPECT_EQ(PadLeft("42", 5), "   42");
  // A width below the text's own width, negative included, returns the text unchanged.
  EXPECT_EQ(PadLeft("x", -1), "x");
}

TEST(Format, DecodeAndAppendRunes) {
  std::string s;
  AppendRune(s, U'\u00e9');
  AppendRune(s, 0x1F600);
  // Invalid code points, here a surrogate and a value past the maximum, are appended as the U+FFFD
  // encoding.
  AppendRune(s, 0xD800);
  AppendRune(s, 0x110000);
  EXPECT_EQ(s, "\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbd\xef\xbf\xbd");
  // DecodeRune returns the code point and its length in bytes, starting at a byte offset.
  EXPECT_EQ(DecodeRune(s, 0), (std::pair<char32_t, int>{0xe9, 2}));
  EXPECT_EQ(DecodeRune(s, 2), (std::pair<char32_t, int>{0x1F600, 4}));
  EXPECT_EQ(DecodeRune("\xff", 0), (std::pair<char32_t, int>{0xFFFD, 1}));
  // Invalid or truncated input decodes as U+FFFD with length 1, so a caller moves on one byte at a
  // time.
  EXPECT_EQ(DecodeRune("\xe2\x98", 0), (std::pair<char32_t, int>{0xFFFD, 1}));
}

}  // namespace
}  // namespace velko::core
