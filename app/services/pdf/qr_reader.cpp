/*
 * Finds QR codes in raw pixels, in binary PNM images and on rendered PDF pages, and returns their
 * texts without repeats. The three ways in meet in one decoding step: a PNM file is loaded and
 * handed on as raw pixels, while PDF pages are rendered to gray and decoded directly. Unusable
 * input gives an empty list, so a caller cannot tell it from an image without codes.
 */
#include "app/services/pdf/qr_reader.hpp"

// Has to stand before the ZXing include, whose headers test it: text() then returns the UTF-8
// std::string that the decoding relies on.
#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>
#include <poppler-document.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>

#include "app/services/pdf/pdf_extractor.hpp"
#include "app/util/log.hpp"

namespace fenra {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> qr_log() {
  return logger("qr_reader");
}

// Codes found on the same page image twice (the decoder's passes may overlap) count once.
std::vector<std::string> decode(const ZXing::ImageView& view, QrEffort effort) {
  ZXing::DecodeHints hints;
  hints.setFormats(ZXing::BarcodeFormat::QRCode);
  // A 90-degree turn is found by the QR finder patterns anyway.
  hints.setTryRotate(false);
  // Rendered pages have sharp, even modules, so the quick settings do; other images get the
  // slower, more thorough search.
  if (effort == QrEffort::kRendered) {
    hints.setTryHarder(false);
    hints.setTryDownscale(false);
  } else {
    hints.setTryHarder(true);
    hints.setTryDownscale(true);
  }
  std::vector<std::string> out;
  for (const auto& result : ZXing::ReadBarcodes(view, hints)) {
    if (!result.isValid()) continue;
    std::string text = result.text();
    // A linear search instead of a set keeps the texts in the order they were found.
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  }
  return out;
}

// One unsigned decimal field of a PNM header, after white space and comments.
bool pnm_field(std::FILE* f, long& value) {
  int c = std::fgetc(f);
  while (c != EOF) {
    // Stops at the line end without consuming it; the white-space branch then does that.
    if (c == '#') {
      while (c != EOF && c != '\n') c = std::fgetc(f);
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      c = std::fgetc(f);
    } else {
      break;
    }
  }
  if (c < '0' || c > '9') return false;
  // For "640 480" this builds 6, 64, 640 and consumes the blank, so the next call starts at the 4.
  // The limit is tested after each digit, which keeps the value far from overflowing.
  value = 0;
  while (c >= '0' && c <= '9') {
    value = value * 10 + (c - '0');
    if (value > 1'000'000) return false;
    c = std::fgetc(f);
  }
  // The single white-space byte after the last field is consumed here.
  return c != EOF;
}

}  // namespace

// Rows must follow each other without padding, as no row length is passed on: each takes width
// times channels bytes, gray for one channel and RGB for three.
std::vector<std::string> read_qr_codes(const std::uint8_t* pixels, int width, int height, int channels,
                                       QrEffort effort) {
  if (!pixels || width <= 0 || height <= 0 || (channels != 1 && channels != 3)) return {};
  try {
    const auto format = channels == 1 ? ZXing::ImageFormat::Lum : ZXing::ImageFormat::RGB;
    return decode(ZXing::ImageView(pixels, width, height, format), effort);
  } catch (const std::exception& e) {
    qr_log()->warn("QR decoding failed: {}", e.what());
    return {};
  }
}

std::vector<std::string> read_qr_codes_in_pnm(const fs::path& image, QrEffort effort) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(image.c_str(), "rb"), &std::fclose);
  if (!f) return {};
  char magic[2];
  // Only the binary forms pass, P5 for gray and P6 for RGB; the plain-text forms are refused.
  if (std::fread(magic, 1, 2, f.get()) != 2 || magic[0] != 'P' || (magic[1] != '5' && magic[1] != '6')) return {};
  const int channels = magic[1] == '5' ? 1 : 3;
  long width = 0, height = 0, maxval = 0;
  if (!pnm_field(f.get(), width) || !pnm_field(f.get(), height) || !pnm_field(f.get(), maxval)) return {};
  // A maximum of 255 means one byte per sample, which the buffer size below counts on: a P6 image
  // of 640 by 480 needs 921,600 bytes.
  if (width <= 0 || height <= 0 || maxval != 255) return {};
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
                                   static_cast<std::size_t>(channels));
  if (std::fread(pixels.data(), 1, pixels.size(), f.get()) != pixels.size()) return {};
  return read_qr_codes(pixels.data(), static_cast<int>(width), static_cast<int>(height), channels, effort);
}

// Returns 0 for a document that cannot be opened or is locked, the same as for one without pages.
int pdf_page_count(const fs::path& pdf) {
  quiet_poppler_messages();
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(pdf.string()));
  return doc && !doc->is_locked() ? std::max(0, doc->pages()) : 0;
}

// Page numbers start at 1. Codes found before an exception are still returned.
std::vector<std::string> read_qr_codes_on_pdf_pages(const fs::path& pdf, const std::vector<int>& pages, int dpi,
                                                    QrEffort effort) {
  std::vector<std::string> out;
  quiet_poppler_messages();
  try {
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(pdf.string()));
    if (!doc || doc->is_locked() || !poppler::page_renderer::can_render()) return out;
    const int count = doc->pages();
    poppler::page_renderer renderer;
    // One gray byte per pixel is the layout the decoder takes, so the rendered page needs no
    // conversion.
    renderer.set_image_format(poppler::image::format_gray8);
    // Hard edges: smoothing only blurs the modules and costs time.
    renderer.set_render_hints(0);
    std::set<int> seen;
    for (const int number : pages) {
      // For a document of 3 pages, the list 2, 2, 9 renders page 2 once and nothing else.
      if (number < 1 || number > count || !seen.insert(number).second) continue;
      std::unique_ptr<poppler::page> page(doc->create_page(number - 1));
      if (!page) continue;
      const poppler::image img = renderer.render_page(page.get(), dpi, dpi);
      if (!img.is_valid() || img.format() != poppler::image::format_gray8) continue;
      const auto* data = reinterpret_cast<const std::uint8_t*>(img.const_data());
      // Poppler may pad its rows, so the row length is passed along. The view only points into the
      // image, which has to outlive the decoding.
      const ZXing::ImageView view(data, img.width(), img.height(), ZXing::ImageFormat::Lum, img.bytes_per_row());
      for (auto& text : decode(view, effort)) {
        if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
      }
    }
  } catch (const std::exception& e) {
    qr_log()->warn("Could not look for QR codes in {}: {}", pdf.string(), e.what());
  }
  return out;
}

}  // namespace fenra
