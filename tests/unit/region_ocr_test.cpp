// Reading a boxed region: lenient Base64, picture decoding with its size guard, white-space
// folding, and the whole road through the real Tesseract.
#include "app/services/pdf/region_ocr.hpp"

#include <gtest/gtest.h>

#include "app/util/platform.hpp"
#include "config.hpp"
#include "support/a_pdf_support.hpp"
#include "support/e_images.hpp"

namespace fenra {
namespace {

using testing::data_url;
using testing::pdf_fixture;
using testing::png_bytes;
using testing::png_header_only;
using testing::render_crop;

TEST(RegionOcr, Base64IsReadLenientlyButPaddingMustFit) {
  struct Case {
    const char* input;
    const char* decoded;  // nullptr: fails
    const char* error;    // part of the reason when it fails
  };
  const Case cases[] = {
      {"aGVsbG8=", "hello", nullptr},
      {"aGVs\nbG8=", "hello", nullptr},            // line breaks are dropped
      {" a G V s b G 8 = ", "hello", nullptr},     // so are blanks
      {"aGVs-bG8_=", "hello", nullptr},            // and URL-safe letters, which are no data here
      {"aGVsbG8=IGlnbm9yZWQ=", "hello", nullptr},  // reading stops at complete padding
      {"aGVsbG8==", "hello", nullptr},
      {"aGVsbA==", "hell", nullptr},
      {"", "", nullptr},
      {"aGVsbG8", nullptr, "Incorrect padding"},
      {"aGVsbA=", nullptr, "Incorrect padding"},
      {"aGVsb", nullptr, "cannot be 1 more than a multiple of 4"},
      {"=====", "", nullptr},  // padding where no group can end is skipped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    std::string error;
    const auto out = decode_base64_lenient(c.input, error);
    if (c.decoded) {
      ASSERT_TRUE(out) << error;
      EXPECT_EQ(*out, c.decoded);
    } else {
      EXPECT_FALSE(out);
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

TEST(RegionOcr, WhiteSpaceIsFoldedToSingleBlanks) {
  EXPECT_EQ(fold_white_space("Total\n1.234,56 \xE2\x82\xAC"), "Total 1.234,56 \xE2\x82\xAC");
  EXPECT_EQ(fold_white_space("  \n\tA \t\r\n B\f\n"), "A B");
  EXPECT_EQ(fold_white_space("A\xC2\xA0\xC2\xA0"
                             "B"),
            "A B");  // no-break spaces count as white space
  EXPECT_EQ(fold_white_space(" \n\f "), "");
}

TEST(RegionOcr, PicturesAreDecodedByContentAndHugeOnesRefusedFromTheHeader) {
  std::string error;
  // A grey+alpha PNG: the transparent pixel shows white (the page), the opaque one keeps its grey.
  const auto png = png_bytes(2, 1, 4, {40, 255, 0, 0});
  auto img = decode_region_image(png, error);
  ASSERT_TRUE(img) << error;
  EXPECT_EQ(img->width, 2);
  EXPECT_EQ(img->channels, 1);
  EXPECT_EQ(img->pixels, (std::vector<std::uint8_t>{40, 255}));

  // RGBA half transparent over white.
  img = decode_region_image(png_bytes(1, 1, 6, {0, 0, 0, 128}), error);
  ASSERT_TRUE(img) << error;
  EXPECT_EQ(img->channels, 3);
  EXPECT_EQ(img->pixels, (std::vector<std::uint8_t>{127, 127, 127}));

  const std::string jpeg = render_crop(pdf_fixture("digital_invoice.pdf"), 100, 60, 60, 300, 40, "jpeg");
  img = decode_region_image(jpeg, error);
  ASSERT_TRUE(img) << error;
  EXPECT_EQ(img->width, 300);
  EXPECT_EQ(img->height, 40);

  struct Bad {
    const char* what;
    std::string bytes;
    const char* reason;
  };
  const Bad bad[] = {
      {"20000 x 20000 header", png_header_only(20000, 20000), "image too large: 20000 x 20000"},
      {"just over the limit", png_header_only(8000, 5001), "image too large"},
      {"text", "This is not a picture", "neither PNG nor JPEG"},
      {"a GIF", "GIF89a\x01\x00\x01\x00", "neither PNG nor JPEG"},
      {"nothing", "", "no data"},
      {"PNG cut short", png.substr(0, 20), "cannot"},
      {"damaged image data", png_header_only(100, 100), "cannot decode"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.what);
    error.clear();
    EXPECT_FALSE(decode_region_image(b.bytes, error));
    EXPECT_NE(error.find(b.reason), std::string::npos) << error;
  }
}

RegionOcrOptions options() {
  RegionOcrOptions o;
  o.tesseract_cmd = find_tesseract();
  o.language = "spa";
  return o;
}

TEST(RegionOcr, ReadsTheTextOfARenderedRegionAsOneLine) {
  // Two lines of the digital invoice: the company and its CIF.
  const std::string png = render_crop(pdf_fixture("digital_invoice.pdf"), 200, 120, 130, 600, 120, "png");
  const auto result = ocr_region_image(data_url(png), options());
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_NE(result.text.find("ACME SUMINISTROS S.L."), std::string::npos) << result.text;
  EXPECT_NE(result.text.find("B11111111"), std::string::npos) << result.text;
  EXPECT_EQ(result.text.find('\n'), std::string::npos) << result.text;

  // The header's declared type plays no part: a JPEG sent as "image/png" is read as well.
  const std::string jpeg = render_crop(pdf_fixture("digital_invoice.pdf"), 200, 120, 130, 600, 60, "jpeg");
  const auto from_jpeg = ocr_region_image(data_url(jpeg, "image/png"), options());
  ASSERT_TRUE(from_jpeg.ok) << from_jpeg.error;
  EXPECT_NE(from_jpeg.text.find("SUMINISTROS"), std::string::npos) << from_jpeg.text;

  // A blank region is a valid answer with empty text.
  const auto blank = ocr_region_image(data_url(png_bytes(60, 30, 0, std::vector<std::uint8_t>(1800, 255))), options());
  ASSERT_TRUE(blank.ok) << blank.error;
  EXPECT_EQ(blank.text, "");
}

TEST(RegionOcr, EveryFailureComesBackWithItsReason) {
  RegionOcrOptions missing_tool = options();
  missing_tool.tesseract_cmd = "/nonexistent/tesseract";
  const std::string small = png_bytes(4, 4, 0, std::vector<std::uint8_t>(16, 255));
  struct Case {
    const char* what;
    std::string url;
    RegionOcrOptions opts;
    const char* reason;
  };
  const Case cases[] = {
      {"no comma", "data:image/png;base64", options(), "no comma"},
      {"bad padding", "data:image/png;base64,iVBORw0KGgo", options(), "Incorrect padding"},
      {"no picture", data_url("hello, world"), options(), "neither PNG nor JPEG"},
      {"too large", data_url(png_header_only(20000, 20000)), options(), "image too large"},
      {"no Tesseract", data_url(small), missing_tool, "tesseract could not be run"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = ocr_region_image(c.url, c.opts);
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.error.find(c.reason), std::string::npos) << result.error;
  }
}

}  // namespace
}  // namespace fenra
