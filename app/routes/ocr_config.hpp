#pragma once
// The OCR tools and settings of the process configuration, as the PDF services take them. Their
// working folders go to the data folder's private temporary folder, which the start-up sweeps.
#include "app/services/pdf/pdf_extractor.hpp"
#include "app/util/leftover_files.hpp"
#include "config.hpp"

namespace fenra {

inline OcrOptions ocr_options(const Config& c) {
  OcrOptions o;
  o.tesseract_cmd = c.TESSERACT_CMD;
  o.poppler_path = c.POPPLER_PATH;
  o.dpi = c.OCR_DPI;
  o.language = c.OCR_LANGUAGE;
  o.temp_parent = private_temp_folder(c.BASE_DIR);
  return o;
}

}  // namespace fenra
