#pragma once
// Finding QR codes: in a picture held in memory, in a page image that the OCR run already wrote
// to disk (PGM or PPM), and on pages of a PDF rendered here in-process. Only QR codes are looked
// for: invoices carry their machine-readable fields in them, and every other symbology costs time
// on every page. No function throws for bad input; every one is stateless and safe on several
// threads at once.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace fenra {

// How hard to look. A page rendered from a PDF's drawing is sharp and upright, so one pass over
// it finds a code; a scan is noisy, may be tilted and is large, so it gets every trick.
enum class QrEffort { kRendered, kScanned };

// The texts of the QR codes in an 8-bit picture of 1 (grey) or 3 (RGB) channels, rows top to
// bottom, in the order the decoder finds them; codes that cannot be decoded are left out.
std::vector<std::string> read_qr_codes(const std::uint8_t* pixels, int width, int height, int channels,
                                       QrEffort effort);

// The same for a binary PGM (P5) or PPM (P6) file with 8-bit samples, as pdftoppm writes them.
// Nothing for a file that cannot be read or is of another kind.
std::vector<std::string> read_qr_codes_in_pnm(const std::filesystem::path& image, QrEffort effort);

// Resolution at which a PDF page is rendered to look for a printed code: a 30 mm code of a few
// dozen modules gets four pixels or more per module, which the decoder reads without fail.
inline constexpr int kQrRenderDpi = 150;

// The codes on the given pages (counted from 1; pages outside the document are skipped, a page
// named twice is read once) of a PDF, rendered in grey at `dpi`. Nothing for an unreadable PDF.
std::vector<std::string> read_qr_codes_on_pdf_pages(const std::filesystem::path& pdf, const std::vector<int>& pages,
                                                    int dpi = kQrRenderDpi, QrEffort effort = QrEffort::kRendered);

// Number of pages of a PDF; 0 when it cannot be read.
int pdf_page_count(const std::filesystem::path& pdf);

}  // namespace fenra
