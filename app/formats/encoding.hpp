#pragma once
// Text in the encodings that files from other programs arrive in, turned into valid UTF-8.
// Pure functions; thread-safe; none throws except std::bad_alloc.
#include <cstdint>
#include <string>
#include <string_view>

#include "app/util/text.hpp"

namespace fenra {

// is_valid_utf8 and to_valid_utf8 live in app/util/text.hpp, which this header includes.

// How many bytes at the end of `bytes` begin a UTF-8 sequence that the next bytes may complete
// (0 to 3), for decoding a file chunk by chunk.
std::size_t utf8_incomplete_tail(std::string_view bytes);

// Windows-1252 (a superset of Latin-1 that Western European programs write); the five byte values
// it leaves undefined become U+FFFD.
std::string windows1252_to_utf8(std::string_view bytes);
void append_windows1252(std::string& out, std::string_view bytes);

// ISO-8859-1: each byte is the code point of the same value.
void append_latin1(std::string& out, std::string_view bytes);

// UTF-16 code units as bytes (little- or big-endian); unpaired surrogates become U+FFFD.
// An odd final byte is ignored.
std::string utf16_to_utf8(std::string_view bytes, bool little_endian);
void append_utf16le(std::string& out, std::string_view bytes);

// A Windows code page number as old workbooks record it (1252, 850, 932, 10000 …); an unknown
// or unusable one reads as Windows-1252.
std::string code_page_to_utf8(std::string_view bytes, int code_page);

// A charset named as in HTML ("iso-8859-1", "windows-1251", "shift_jis"); nothing decoded and
// false returned when the name is not known.
bool charset_to_utf8(std::string_view bytes, std::string_view charset, std::string& out);

// A code point as UTF-8 (surrogates and values past U+10FFFF as U+FFFD).
void append_code_point(std::string& out, char32_t c);

}  // namespace fenra
