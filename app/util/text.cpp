/*
 * Turns UTF-8 bytes into code points and back, and builds case mapping, trimming, validation and
 * shortening on top of that. Two decoders do the reading. decode_one returns a code point and
 * steps a single byte past a malformed start, which serves conversion, counting and trimming;
 * valid_sequence returns only lengths and measures a whole broken part, which serves validation
 * and repair. For a text ending in the bytes E2 82, the first yields two replacements and the
 * second one. ICU is reached only for non-ASCII input.
 */
#include "app/util/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace fenra {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at text[i], advancing i; malformed input consumes one byte.
char32_t decode_one(std::string_view text, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int extra = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    extra = 1, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  // The last continuation byte would sit at i + extra, so this must hold before the loop below
  // indexes the text.
  if (i + static_cast<std::size_t>(extra) >= text.size()) {
    ++i;
    return kReplacement;
  }
  for (int k = 1; k <= extra; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // The masks above let through forms that only the finished value reveals: C1 BF gives 0x7F,
  // below the minimum 0x80 for two bytes, and F4 90 80 80 gives 0x110000.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += extra + 1;
  return cp;
}

// Values that UTF-8 cannot carry are swapped first, so the branches see only encodable ones.
// U+20AC takes the third branch and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// U+FFFD written out in the text itself, as opposed to one that decode_one made up.
bool is_encoded_replacement(std::string_view text, std::size_t at) {
  return text.substr(at, 3) == "\xEF\xBF\xBD";
}

bool is_plain_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

CodePoints to_code_points(std::string_view utf8) {
  CodePoints out;
  // Each decoded code point uses up at least one byte, so the byte count is an upper bound and the
  // loop does not reallocate.
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) out.push_back(decode_one(utf8, i));
  return out;
}

std::string to_utf8(std::u32string_view code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (char32_t cp : code_points) append_utf8(out, cp);
  return out;
}

std::size_t utf8_length(std::string_view utf8) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < utf8.size()) {
    decode_one(utf8, i);
    ++n;
  }
  return n;
}

std::string to_upper(std::string_view utf8) {
  // ASCII maps byte for byte without the round trip through ICU's UTF-16. The root locale below
  // gives the same result for these letters, so both paths agree whatever the host's language.
  if (is_plain_ascii(utf8)) {
    std::string out(utf8);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string to_lower(std::string_view utf8) {
  if (is_plain_ascii(utf8)) {
    std::string out(utf8);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool is_space(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The result points into the caller's bytes and is valid only as long as they are; trim makes a
// copy. A text of white space alone gives an empty view.
std::string_view trim_view(std::string_view utf8) {
  std::size_t begin = 0;
  while (begin < utf8.size()) {
    std::size_t next = begin;
    if (!is_space(decode_one(utf8, next))) break;
    begin = next;
  }
  // Most texts end in an ASCII character, which is a character of its own however the bytes
  // before it are formed: the end is found from the back without decoding the whole text.
  std::size_t end = utf8.size();
  while (end > begin && static_cast<unsigned char>(utf8[end - 1]) < 0x80) {
    if (!is_space(static_cast<unsigned char>(utf8[end - 1]))) return utf8.substr(begin, end - begin);
    --end;
  }
  // Reached when a non-ASCII byte precedes the trailing ASCII spaces, or nothing is left. Such a
  // byte may end a wide space, so the rest is decoded forwards and last is kept just past the
  // latest non-space. For 20 C3 A9 20, begin is 1, end is 3 and last becomes 3, leaving C3 A9.
  const std::string_view head = utf8.substr(0, end);
  std::size_t last = begin;
  std::size_t i = begin;
  while (i < head.size()) {
    const char32_t cp = decode_one(head, i);
    if (!is_space(cp)) last = i;
  }
  return utf8.substr(begin, last - begin);
}

std::string trim(std::string_view utf8) {
  return std::string(trim_view(utf8));
}

namespace {

// The length of the valid sequence starting at `i`, or 0 with `consumed` set to the length of
// the maximal invalid part to replace.
std::size_t valid_sequence(const unsigned char* s, std::size_t n, std::size_t i, std::size_t& consumed) {
  const unsigned char c = s[i];
  if (c < 0x80) {
    return 1;
  }
  std::size_t need = 0;
  // These bounds apply to the second byte only. Narrowing them rejects overlong forms after E0 and
  // F0, surrogates after ED and values past U+10FFFF after F4, without computing the code point.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) {
      lo = 0xA0;
    }
    if (c == 0xED) {
      hi = 0x9F;
    }
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) {
      lo = 0x90;
    }
    if (c == 0xF4) {
      hi = 0x8F;
    }
  } else {
    consumed = 1;
    return 0;
  }
  std::size_t k = 1;
  for (; k <= need && i + k < n; ++k) {
    const unsigned char cc = s[i + k];
    if (cc < (k == 1 ? lo : 0x80) || cc > (k == 1 ? hi : 0xBF)) {
      break;
    }
  }
  if (k == need + 1) {
    return need + 1;
  }
  // k counts the lead byte and the continuation bytes that fitted. In E2 82 41 it is 2, so 41 is
  // read again as a character of its own.
  consumed = k;
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Runs of ASCII are the common case; test eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      // Copying permits a read at any alignment. The mask picks the top bit of each byte, so byte
      // order does not matter.
      __builtin_memcpy(&word, s + i, 8);
      if (word & 0x8080808080808080ULL) {
        break;
      }
      i += 8;
    }
    // The eight-byte steps can land exactly on the end, where valid_sequence would read past it.
    if (i >= n) {
      break;
    }
    std::size_t consumed = 0;
    const std::size_t len = valid_sequence(s, n, i, consumed);
    if (len == 0) {
      return false;
    }
    i += len;
  }
  return true;
}

std::string to_valid_utf8(std::string_view in) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t consumed = 0;
    const std::size_t len = valid_sequence(s, n, i, consumed);
    if (len == 0) {
      out += kReplacement;
      i += consumed;
    } else {
      out.append(in.data() + i, len);
      i += len;
    }
  }
  return out;
}

std::string utf8_excerpt(std::string_view utf8, std::size_t max_chars) {
  std::size_t i = 0;
  std::size_t chars = 0;
  while (i < utf8.size() && chars < max_chars) {
    decode_one(utf8, i);
    ++chars;
  }
  // The cut is made in decode_one's steps and the prefix repaired afterwards. Neighbouring bad
  // bytes may merge into one replacement, so the result can hold fewer characters than were
  // counted, not more. The ellipsis comes on top of max_chars.
  std::string out = to_valid_utf8(utf8.substr(0, i));
  if (i < utf8.size()) out += "\xE2\x80\xA6";  // …
  return out;
}

int decimal_digit_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c < 0x80) return -1;
  // Other numerals, such as superscript two, are not in this category and give -1, while U+0663
  // gives 3.
  if (u_charType(static_cast<UChar32>(c)) != U_DECIMAL_DIGIT_NUMBER) return -1;
  return u_charDigitValue(static_cast<UChar32>(c));
}

}  // namespace fenra
