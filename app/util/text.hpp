#pragma once
// Unicode helpers shared by the text-reading services. Text travels as UTF-8 in std::string;
// where characters must be counted or compared one by one it becomes a vector of code points.
// All functions are pure and thread-safe; none throws on malformed UTF-8 (bad bytes become U+FFFD).
#include <string>
#include <string_view>

namespace fenra {

using CodePoints = std::u32string;

// UTF-8 to code points; each invalid or truncated sequence yields one U+FFFD.
CodePoints to_code_points(std::string_view utf8);
// Code points to UTF-8; surrogates and values beyond U+10FFFF are written as U+FFFD.
std::string to_utf8(std::u32string_view code_points);

// Number of code points of UTF-8 text (invalid bytes count one each).
std::size_t utf8_length(std::string_view utf8);

// Full Unicode case mapping in the root locale, so "ß" upper-cases to "SS" and lengths may change.
std::string to_upper(std::string_view utf8);
std::string to_lower(std::string_view utf8);

// The white space of the text-processing rules: tab, line feed, vertical tab, form feed, carriage
// return, the four information separators U+001C..U+001F, space, U+0085, no-break space, and the
// Unicode space separators and line/paragraph separators.
bool is_space(char32_t c);

// Removes leading and trailing white space (as is_space defines it).
std::string trim(std::string_view utf8);
std::string_view trim_view(std::string_view utf8);

// The value 0..9 of a Unicode decimal digit (any script), or -1 for anything else.
int decimal_digit_value(char32_t c);

// Whether the bytes are well-formed UTF-8 (no surrogates, overlong forms or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);
// The text with every invalid or truncated sequence replaced by U+FFFD, one per maximal invalid
// part (valid text comes back unchanged), so it can go where only UTF-8 is accepted: cookies, XML, JSON.
std::string to_valid_utf8(std::string_view bytes);

// At most `max_chars` characters of the text, never cut inside a character, with "…" appended
// when something was left off. For quoting a person's text in a message of bounded length.
std::string utf8_excerpt(std::string_view utf8, std::size_t max_chars);

}  // namespace fenra
