/*
 * Turns text in legacy encodings into UTF-8. Windows-1252, Latin-1 and UTF-16 are decoded by hand,
 * code point by code point, and each goes through the one encoder that replaces surrogates and
 * out-of-range values. Other charsets are looked up by name in ICU, whose UTF-16 output then takes
 * the same UTF-16 path. Callers with a code page number always get text, because Windows-1252 is
 * the fallback, while callers with a charset name are told when the conversion failed. No state is
 * kept between calls.
 */
#include "app/formats/encoding.hpp"

#include <unicode/ucnv.h>

#include <memory>
#include <string>

namespace fenra {

namespace {


// Windows-1252's bytes 0x80 to 0x9F; 0 marks the five undefined ones.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

// Writes `out` only on success, so a caller can still fall back to another decoding after false.
// An unknown converter name and a failed conversion are reported alike.
bool convert_with_icu(std::string_view bytes, const char* name, std::string& out) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> conv(ucnv_open(name, &status), &ucnv_close);
  if (U_FAILURE(status) || !conv) {
    return false;
  }
  // Two units a byte plus some slack. Should that ever be too small, ICU reports an overflow as a
  // failure status and the function returns false rather than cut the text.
  std::u16string wide(bytes.size() * 2 + 16, u'\0');
  status = U_ZERO_ERROR;
  const int32_t n = ucnv_toUChars(conv.get(), wide.data(), static_cast<int32_t>(wide.size()), bytes.data(),
                                  static_cast<int32_t>(bytes.size()), &status);
  if (U_FAILURE(status)) {
    return false;
  }
  wide.resize(static_cast<std::size_t>(n));
  // The units are viewed in place as bytes, low byte first, which is how a little-endian host
  // stores them.
  out = utf16_to_utf8(std::string_view(reinterpret_cast<const char*>(wide.data()), wide.size() * 2), true);
  return true;
}

}  // namespace

// The lead byte's high bits give the sequence length and each later byte carries six bits: U+20AC
// becomes E2 82 AC.
void append_code_point(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
    c = 0xFFFD;
  }
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Walks back over at most three continuation bytes to the nearest lead byte and compares the
// length it announces with the bytes present. For a chunk ending in E2 82, the lead E2 is found at
// back = 2 and needs 3, so 2 is returned.
std::size_t utf8_incomplete_tail(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const unsigned char c = s[n - back];
    if ((c & 0xC0) == 0x80) {
      continue;  // a continuation byte: look further back for the lead byte
    }
    // Stays 0 for ASCII and for bytes that can start no valid sequence, so nothing is held back
    // for them.
    std::size_t need = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 4;
    }
    return need > back ? back : 0;
  }
  return 0;
}

void append_windows1252(std::string& out, std::string_view bytes) {
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else if (c < 0xA0) {
      const char16_t mapped = kCp1252High[c - 0x80];
      append_code_point(out, mapped == 0 ? 0xFFFD : mapped);
    } else {
      append_code_point(out, c);
    }
  }
}

std::string windows1252_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  append_windows1252(out, bytes);
  return out;
}

void append_latin1(std::string& out, std::string_view bytes) {
  for (const char ch : bytes) {
    append_code_point(out, static_cast<unsigned char>(ch));
  }
}

std::string utf16_to_utf8(std::string_view bytes, bool little_endian) {
  std::string out;
  out.reserve(bytes.size());
  const std::size_t n = bytes.size() / 2;
  auto unit = [&](std::size_t k) -> char16_t {
    const auto a = static_cast<unsigned char>(bytes[2 * k]);
    const auto b = static_cast<unsigned char>(bytes[2 * k + 1]);
    return static_cast<char16_t>(little_endian ? (a | b << 8) : (a << 8 | b));
  };
  for (std::size_t k = 0; k < n; ++k) {
    const char16_t c = unit(k);
    if (c >= 0xD800 && c <= 0xDBFF && k + 1 < n) {
      const char16_t d = unit(k + 1);
      if (d >= 0xDC00 && d <= 0xDFFF) {
        // Each half gives ten bits: D83D DE00 is 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        append_code_point(out, 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (d - 0xDC00));
        ++k;
        continue;
      }
    }
    append_code_point(out, c);  // a lone surrogate becomes U+FFFD there
  }
  return out;
}

void append_utf16le(std::string& out, std::string_view bytes) {
  out += utf16_to_utf8(bytes, true);
}

std::string code_page_to_utf8(std::string_view bytes, int code_page) {
  std::string name;
  switch (code_page) {
    case 1252:
    case 32769:
    case 1200:  // UTF-16 has no single-byte form; writers that claim it mean their default
    case 367:
    case 0:
      return windows1252_to_utf8(bytes);
    case 10000:
    case 32768:
      name = "macintosh";
      break;
    case 932:
      name = "windows-31j";
      break;
    case 65001:
      return to_valid_utf8(bytes);
    default:
      // Builds the name ICU is asked for: 1251 gives "windows-1251", 850 gives "cp850".
      name = (code_page == 874 || (code_page >= 1250 && code_page <= 1258)) ? "windows-" + std::to_string(code_page)
                                                                            : "cp" + std::to_string(code_page);
  }
  std::string out;
  if (convert_with_icu(bytes, name.c_str(), out)) {
    return out;
  }
  return windows1252_to_utf8(bytes);
}

bool charset_to_utf8(std::string_view bytes, std::string_view charset, std::string& out) {
  std::string name(charset);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  if (name == "utf-8" || name == "utf8") {
    out = to_valid_utf8(bytes);
    return true;
  }
  // Browsers read these labels as Windows-1252, and so do the programs that write them.
  if (name == "iso-8859-1" || name == "latin1" || name == "us-ascii" || name == "ascii" || name == "windows-1252" ||
      name == "cp1252") {
    out = windows1252_to_utf8(bytes);
    return true;
  }
  // The name is lower-cased by now; on false `out` is as the caller left it.
  return convert_with_icu(bytes, name.c_str(), out);
}

}  // namespace fenra
