/*
 * Produces image bytes for tests: PNGs encoded by hand, crops of a PDF's first page rendered by
 * pdftoppm, and base64 data URLs of either. The PNG writers share the helpers that frame a chunk
 * and add its checksum. Pixel data is stored uncompressed, so the output depends on the arguments
 * alone and needs no image library.
 */
#include "support/e_images.hpp"

#include <array>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "app/util/process.hpp"

namespace fenra::testing {

namespace {

std::uint32_t crc32_of(const std::string& data) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      // Works out the effect of one byte by eight shifts. For n = 128, seven shifts bring the set
      // bit down to 1, and the eighth leaves 0xEDB88320.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  // The loop variable is unsigned so that bytes from 0x80 up are not sign-extended into the table
  // index.
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void chunk(std::string& out, const char* type, const std::string& data) {
  // The length counts the data alone, while the checksum covers the type as well. IEND therefore
  // has length 0 but still a checksum over its four letters.
  put32(out, static_cast<std::uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + data;
  out += body;
  put32(out, crc32_of(body));
}

std::string ihdr(std::uint32_t w, std::uint32_t h, int colour_type) {
  std::string d;
  put32(d, w);
  put32(d, h);
  d.push_back(8);
  d.push_back(static_cast<char>(colour_type));
  // Compression, filter and interlace methods, all 0. They bring the header to the 13 bytes that
  // PNG requires.
  d.append(3, '\0');
  return d;
}

// zlib stream of stored (uncompressed) deflate blocks.
std::string zlib_stored(const std::string& raw) {
  std::string out("\x78\x01", 2);
  std::size_t pos = 0;
  do {
    // A stored block has a 16-bit length, so 70000 bytes become blocks of 65535 and 4465, the
    // second marked as last. The do-while gives empty input one final block of length 0.
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - pos);
    const bool last = pos + n == raw.size();
    out.push_back(last ? 1 : 0);
    out.push_back(static_cast<char>(n & 0xFF));
    out.push_back(static_cast<char>(n >> 8));
    // The length is repeated with its bits inverted, which decoders compare with the first copy.
    out.push_back(static_cast<char>(~n & 0xFF));
    out.push_back(static_cast<char>((~n >> 8) & 0xFF));
    out.append(raw, pos, n);
    pos += n;
  } while (pos < raw.size());
  // Adler-32 over the raw bytes, not the blocks. For the single byte "a" (97) both sums are 98,
  // which gives 0x00620062.
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  put32(out, (b << 16) | a);
  return out;
}

const std::string kSignature("\x89PNG\r\n\x1a\n", 8);

}  // namespace

std::string png_bytes(int width, int height, int colour_type, const std::vector<std::uint8_t>& pixels) {
  const int channels = colour_type == 0 ? 1 : colour_type == 2 ? 3 : colour_type == 4 ? 2 : 4;
  const std::size_t row = static_cast<std::size_t>(width) * channels;
  // A 2 by 2 image of colour type 2 has rows of 6 bytes and needs 12 in all; raw then grows to 14
  // with one filter byte per row.
  if (pixels.size() != row * height) throw std::invalid_argument("png_bytes: pixel count does not fit");
  std::string raw;
  for (int y = 0; y < height; ++y) {
    raw.push_back('\0');  // filter: none
    raw.append(reinterpret_cast<const char*>(pixels.data()) + y * row, row);
  }
  std::string out = kSignature;
  chunk(out, "IHDR", ihdr(width, height, colour_type));
  chunk(out, "IDAT", zlib_stored(raw));
  chunk(out, "IEND", "");
  return out;
}

// Declares any size at a constant cost of 62 bytes, for tests of code that must judge an image by
// its header. The pixel data breaks off right after its start, so a full decode cannot succeed.
std::string png_header_only(std::uint32_t width, std::uint32_t height) {
  std::string out = kSignature;
  chunk(out, "IHDR", ihdr(width, height, 0));
  // The explicit length is needed because the literal holds zero bytes, at which the string would
  // otherwise end.
  chunk(out, "IDAT", std::string("\x78\x01\x00\x00\x00", 5));
  chunk(out, "IEND", "");
  return out;
}

std::string render_crop(const std::filesystem::path& pdf, int dpi, int x, int y, int w, int h,
                        const std::string& format) {
  TempDir dir;
  ProcessSpec job;
  // The offsets and sizes are in pixels at the given resolution, so one inch is 144 at 144 dpi.
  // With -singlefile the output name gets no page number, which the fixed file names below rely
  // on.
  job.argv = {"pdftoppm",
              "-" + format,
              "-r",
              std::to_string(dpi),
              "-f",
              "1",
              "-l",
              "1",
              "-singlefile",
              "-x",
              std::to_string(x),
              "-y",
              std::to_string(y),
              "-W",
              std::to_string(w),
              "-H",
              std::to_string(h),
              pdf.string(),
              (dir.path() / "crop").string()};
  const auto run = run_process(job);
  if (!run.ok()) throw std::runtime_error(run.describe("pdftoppm"));
  std::ifstream in(dir.path() / (format == "jpeg" ? "crop.jpg" : "crop.png"), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  // A file that could not be opened also ends up here, as nothing was read from it.
  if (s.str().empty()) throw std::runtime_error("pdftoppm wrote no " + format);
  return s.str();
}

std::string base64(const std::string& bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size and not with a subtraction, which would wrap around for inputs under
  // two bytes. Three bytes become four characters: "Man" gives "TWFu".
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  // One or two bytes are left over and padded to four characters: "M" gives "TQ==" and "Ma" gives
  // "TWE=".
  if (rest > 0) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string data_url(const std::string& bytes, const std::string& mime) {
  return "data:" + mime + ";base64," + base64(bytes);
}

}  // namespace fenra::testing
