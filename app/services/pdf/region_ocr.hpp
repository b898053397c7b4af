#pragma once
// Reading the text of a region that the user boxed on a PDF page: the browser sends the region as
// a picture in a data URL; it is decoded here and recognised by Tesseract. Nothing here sees HTTP.
// Every function is stateless, never throws for bad input (only std::bad_alloc) and is safe on
// several threads at once.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fenra {

// Base64 in the standard alphabet, read leniently as people paste it: characters outside the
// alphabet (line breaks, blanks, "-" or "_") are dropped before decoding, and decoding stops at
// complete padding. Nothing, with the reason in `error`, when the data characters cannot form
// whole bytes ("Incorrect padding", or one character too many).
std::optional<std::string> decode_base64_lenient(std::string_view text, std::string& error);

// A decoded picture, always 8-bit, one (grey) or three (RGB) channels; transparency is laid on
// white, as the page under it is.
struct DecodedImage {
  int width = 0;
  int height = 0;
  int channels = 0;
  std::vector<std::uint8_t> pixels;  // width * height * channels, rows top to bottom
};

// Pictures larger than this are refused from their header, before any pixel is decoded: a page
// region never comes near it, and a hostile header must not make us allocate gigabytes.
inline constexpr std::int64_t kMaxRegionPixels = 40'000'000;

// PNG or JPEG, told by their first bytes (whatever a data URL's header claims). Nothing, with
// the reason in `error`, for anything else, a damaged picture or one beyond kMaxRegionPixels.
std::optional<DecodedImage> decode_region_image(std::string_view bytes, std::string& error);

struct RegionOcrOptions {
  std::string tesseract_cmd = "tesseract";  // a path or a name on PATH
  std::string language;                     // empty: "spa"
  std::chrono::seconds timeout{60};
  std::filesystem::path temp_parent;  // where the private working folder goes; empty: system temp
};

struct RegionOcrResult {
  bool ok = false;
  std::string text;   // white space folded: trimmed, every inner run one blank
  std::string error;  // why not, in words, when !ok
};

// The whole road: split the data URL at its first comma, decode the Base64 after it, decode the
// picture, run Tesseract (default page segmentation, one thread) and fold the white space.
RegionOcrResult ocr_region_image(std::string_view data_url, const RegionOcrOptions& options);

// Trims the text and turns every inner run of white space (line breaks included) into one blank.
std::string fold_white_space(std::string_view text);

}  // namespace fenra
