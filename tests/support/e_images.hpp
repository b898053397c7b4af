#pragma once
// Pictures for the region-reading tests: PNGs written by hand (stored deflate blocks, so no
// compressor is needed) with any header the test wants, and real crops of fixture PDFs rendered
// by pdftoppm.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace fenra::testing {

// A PNG of the given size and colour type (0 grey, 2 RGB, 4 grey+alpha, 6 RGBA), 8 bits, with the
// pixel rows as given (width * channels bytes each, no filter byte).
std::string png_bytes(int width, int height, int colour_type, const std::vector<std::uint8_t>& pixels);

// A PNG whose header declares the size but whose image data is only a few bytes: enough for a
// reader that stops at the header, an error for one that decodes.
std::string png_header_only(std::uint32_t width, std::uint32_t height);

// A region of a fixture PDF's first page, rendered by pdftoppm at `dpi` (x, y, w, h in pixels at
// that resolution) as "png" or "jpeg"; the file's bytes. Throws when pdftoppm fails.
std::string render_crop(const std::filesystem::path& pdf, int dpi, int x, int y, int w, int h,
                        const std::string& format);

std::string base64(const std::string& bytes);
std::string data_url(const std::string& bytes, const std::string& mime = "image/png");

}  // namespace fenra::testing
