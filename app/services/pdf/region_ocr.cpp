/*
 * Turns a picture sent as a data URL into one line of recognised text. Each step feeds the next:
 * Base64 to bytes, bytes to pixels, pixels to a PNM file in a temporary folder, Tesseract over
 * that file, then its output read back and folded. The two decoders report failure as an empty
 * optional with a reason in the caller's string, which ocr_region_image turns into a result with
 * ok false. The calls share no state but a constant lookup table.
 */
#include "app/services/pdf/region_ocr.hpp"

#include <array>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>

#include "app/util/process.hpp"
#include "app/util/text.hpp"

// The decoder is compiled here, private to this file, with only the two formats a region picture
// comes in: fewer decoders, less to go wrong with hostile bytes.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

namespace fenra {

namespace fs = std::filesystem;

std::optional<std::string> decode_base64_lenient(std::string_view text, std::string& error) {
  // Built once, on the first call; -1 marks a byte outside the alphabet. Lookups go through
  // unsigned char, since a plain char above 127 could give a negative index.
  static const std::array<int, 256> kValue = [] {
    std::array<int, 256> v{};
    v.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(alphabet[i])] = i;
    return v;
  }();
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  int quad_pos = 0;
  int pads = 0;
  unsigned left = 0;
  std::size_t data_chars = 0;
  for (const char ch : text) {
    // pads grows only once two data characters of a group are in, so an earlier "=" is ignored.
    // "TQ==" stands at quad_pos 2: the first "=" makes 3, the second 4, and the one byte "M" is
    // returned.
    if (ch == '=') {
      // Padding counts only where it can end a group; once the group is complete, the rest of
      // the text is not read.
      if (quad_pos >= 2 && quad_pos + ++pads >= 4) return out;
      continue;
    }
    const int v = kValue[static_cast<unsigned char>(ch)];
    if (v < 0) continue;
    ++data_chars;
    pads = 0;
    // Each byte is complete as soon as its bits are in, so a padded group keeps its bytes.
    switch (quad_pos) {
      case 0:
        left = static_cast<unsigned>(v);
        quad_pos = 1;
        break;
      case 1:
        // Six bits of the first character and the top two of the second: "TQ" is 19 and 16, so 76
        // | 1 = 77, "M". The four bits left over wait for the next character.
        out.push_back(static_cast<char>((left << 2) | (static_cast<unsigned>(v) >> 4)));
        left = static_cast<unsigned>(v) & 0x0F;
        quad_pos = 2;
        break;
      case 2:
        out.push_back(static_cast<char>((left << 4) | (static_cast<unsigned>(v) >> 2)));
        left = static_cast<unsigned>(v) & 0x03;
        quad_pos = 3;
        break;
      default:
        out.push_back(static_cast<char>((left << 6) | static_cast<unsigned>(v)));
        left = 0;
        quad_pos = 0;
        break;
    }
  }
  // A lone character carries six bits, too few for a byte; "TWFuT" ends here with 5 data
  // characters.
  if (quad_pos == 1) {
    error = "Invalid base64-encoded string: number of data characters (" + std::to_string(data_chars) +
            ") cannot be 1 more than a multiple of 4";
    return std::nullopt;
  }
  // Two or three characters without their full padding are refused, although their bytes are
  // already in out: "TQ" and "TQ=" both fail.
  if (quad_pos != 0) {
    error = "Incorrect padding";
    return std::nullopt;
  }
  return out;
}

namespace {

bool starts_with_bytes(std::string_view bytes, std::string_view magic) {
  return bytes.size() >= magic.size() && bytes.substr(0, magic.size()) == magic;
}

}  // namespace

std::optional<DecodedImage> decode_region_image(std::string_view bytes, std::string& error) {
  static constexpr std::string_view kPng("\x89PNG\r\n\x1a\n", 8);
  static constexpr std::string_view kJpeg("\xFF\xD8\xFF", 3);
  if (bytes.empty()) {
    error = "cannot identify image: no data";
    return std::nullopt;
  }
  if (!starts_with_bytes(bytes, kPng) && !starts_with_bytes(bytes, kJpeg)) {
    error = "cannot identify image: the data is neither PNG nor JPEG";
    return std::nullopt;
  }
  // stb_image takes the length as an int, so this must come before the cast below.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    error = "image data too large";
    return std::nullopt;
  }
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  const int length = static_cast<int>(bytes.size());
  int w = 0, h = 0, comp = 0;
  // Reads the dimensions without decoding pixels, so the limit below applies before the picture's
  // memory is allocated.
  if (stbi_info_from_memory(data, length, &w, &h, &comp) == 0) {
    error = std::string("cannot read image header: ") + stbi_failure_reason();
    return std::nullopt;
  }
  // Multiplied in 64 bits: 50,000 x 50,000 is 2.5 billion, more than a 32-bit int holds.
  const std::int64_t pixels = static_cast<std::int64_t>(w) * h;
  if (w <= 0 || h <= 0) {
    error = "image has no pixels";
    return std::nullopt;
  }
  if (pixels > kMaxRegionPixels) {
    error = "image too large: " + std::to_string(w) + " x " + std::to_string(h) + " pixels (at most " +
            std::to_string(kMaxRegionPixels / 1'000'000) + " megapixels)";
    return std::nullopt;
  }
  // The final 0 keeps the file's own channel count, so comp is also the step from pixel to pixel
  // in raw.
  stbi_uc* raw = stbi_load_from_memory(data, length, &w, &h, &comp, 0);
  if (raw == nullptr) {
    error = std::string("cannot decode image: ") + stbi_failure_reason();
    return std::nullopt;
  }
  // Owned before the resize below, which may throw and would otherwise leak the decoder's buffer.
  std::unique_ptr<stbi_uc, void (*)(void*)> owned(raw, stbi_image_free);

  DecodedImage img;
  img.width = w;
  img.height = h;
  const bool grey = comp <= 2;
  const bool alpha = comp == 2 || comp == 4;
  img.channels = grey ? 1 : 3;
  img.pixels.resize(static_cast<std::size_t>(pixels) * img.channels);
  const std::size_t n = static_cast<std::size_t>(pixels);
  for (std::size_t i = 0; i < n; ++i) {
    const stbi_uc* px = raw + i * comp;
    const unsigned a = alpha ? px[comp - 1] : 255;
    for (int c = 0; c < img.channels; ++c) {
      // Transparent parts show the white page beneath, not black.
      const unsigned v = px[c];
      // Blends with white, and 127 rounds to the nearest value: black at alpha 128 gives (0 +
      // 32385 + 127) / 255 = 127. At alpha 255 the sample comes out unchanged.
      img.pixels[i * img.channels + c] = static_cast<std::uint8_t>((v * a + 255 * (255 - a) + 127) / 255);
    }
  }
  return img;
}

std::string fold_white_space(std::string_view text) {
  const CodePoints cps = to_code_points(text);
  CodePoints out;
  bool pending_space = false;
  for (const char32_t c : cps) {
    if (is_space(c)) {
      // A blank is owed only after some text, and is written only when more text follows; this
      // drops both leading and trailing runs.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(U' ');
    pending_space = false;
    out.push_back(c);
  }
  return to_utf8(out);
}

namespace {

// Binary PNM: Tesseract reads it without a decoder's cost, and it keeps every pixel as decoded.
bool write_pnm(const DecodedImage& img, const fs::path& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << (img.channels == 1 ? "P5" : "P6") << '\n' << img.width << ' ' << img.height << "\n255\n";
  out.write(reinterpret_cast<const char*>(img.pixels.data()), static_cast<std::streamsize>(img.pixels.size()));
  // Closed before the state is tested, so that a failure to write out the last buffered bytes
  // counts too.
  out.close();
  return static_cast<bool>(out);
}

RegionOcrResult failure(std::string error) {
  RegionOcrResult r;
  r.error = std::move(error);
  return r;
}

}  // namespace

RegionOcrResult ocr_region_image(std::string_view data_url, const RegionOcrOptions& options) {
  try {
    const auto comma = data_url.find(',');
    if (comma == std::string_view::npos) return failure("Invalid image data: not a data URL (no comma)");
    std::string error;
    const auto bytes = decode_base64_lenient(data_url.substr(comma + 1), error);
    if (!bytes) return failure("Invalid image data: " + error);
    const auto image = decode_region_image(*bytes, error);
    if (!image) return failure(error);

    if (options.tesseract_cmd.empty()) return failure("Tesseract is not configured (TESSERACT_CMD is empty)");
    TempDir work(options.temp_parent, "fenra-region-");
    const fs::path input = work.path() / (image->channels == 1 ? "region.pgm" : "region.ppm");
    if (!write_pnm(*image, input)) return failure("cannot write the image to " + input.string());

    ProcessSpec job;
    // Tesseract's second argument is an output base to which it adds ".txt", hence "out" here and
    // "out.txt" below.
    job.argv = {options.tesseract_cmd, input.string(), (work.path() / "out").string(), "-l",
                options.language.empty() ? std::string("spa") : options.language};
    // Several recognisers side by side each want one thread; OpenMP threads inside them only
    // make every one slower.
    job.extra_env = {{"OMP_THREAD_LIMIT", "1"}};
    job.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(options.timeout);
    job.working_dir = work.path();
    const ProcessResult run = run_process(job);
    if (!run.ok()) return failure(run.describe("tesseract"));

    std::ifstream in(work.path() / "out.txt", std::ios::binary);
    if (!in) return failure("tesseract wrote no text");
    std::ostringstream text;
    text << in.rdbuf();
    RegionOcrResult r;
    // An empty output file is still a success: a region without readable text gives ok with an
    // empty text.
    r.ok = true;
    r.text = fold_white_space(text.str());
    return r;
  } catch (const std::bad_alloc&) {
    // bad_alloc is itself a std::exception, so its handler has to stand before the general one to
    // get through to the caller.
    throw;
  } catch (const std::exception& e) {
    return failure(e.what());
  }
}

}  // namespace fenra
