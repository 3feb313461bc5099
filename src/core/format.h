// Helpers for the printf verbs the system's texts are written with.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace velko::core {

// %q of a text: double-quoted with Go's escapes. Printable Unicode stays as
// it is; control and non-printable characters become \a \b \f \n \r \t \v,
// \xNN, \uNNNN or \UNNNNNNNN; bytes that are not valid UTF-8 become \xNN.
std::string Quote(std::string_view s);

// %q of a single character: single-quoted ('3', '\n', '\x00', 'é').
std::string QuoteRune(char32_t r);

// %+v of a record: {Name:value Name:value}, values already formatted.
std::string PlusV(std::initializer_list<std::pair<std::string_view, std::string>> fields);

// %.Nf with C's rounding of the exact binary value (half to even on ties).
std::string FormatFixed(double v, int precision);

// Display width of UTF-8 text in terminal cells. Invalid bytes count one cell.
int CellWidth(std::string_view s);

// %-Ns and %Ns: pad with spaces to `width` cells; never cut.
std::string PadRight(std::string_view s, int width);
std::string PadLeft(std::string_view s, int width);

// Equal but for the case of ASCII letters (header names, hex digests).
bool EqualFoldASCII(std::string_view a, std::string_view b);

// Decodes one UTF-8 sequence at s[i]. Returns the code point and its length;
// an invalid byte gives U+FFFD with length 1.
std::pair<char32_t, int> DecodeRune(std::string_view s, size_t i);
// Appends the UTF-8 form of r (U+FFFD for surrogates and out-of-range values).
void AppendRune(std::string& out, char32_t r);

}  // namespace velko::core
