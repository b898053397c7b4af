#pragma once
// The fixed configuration, computed once per process after the launcher has published its
// directories in the environment. What changes at run time lives in the settings store instead.
#include <cstddef>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace fenra {

struct Config {
  std::filesystem::path BASE_DIR;
  std::filesystem::path APP_ROOT;
  std::filesystem::path BUNDLE_DIR;
  std::string SECRET_KEY;
  std::filesystem::path DATABASE_PATH;  // <BASE_DIR>/instance/fenra.db
  std::filesystem::path UPLOAD_FOLDER;  // <BASE_DIR>/uploads/invoices
  std::size_t MAX_CONTENT_LENGTH = 33554432;
  bool SHOW_INVOICES_TAB = false;
  std::string APP_NAME = "FENRA";
  std::string APP_VERSION = "0.5.0";
  std::string TESSERACT_CMD;
  std::string POPPLER_PATH;
  int OCR_DPI = 300;
  std::string OCR_LANGUAGE = "spa+deu+eng+fra";

  bool packaged = false;  // the run-mode test: FENRA_FROZEN is "1" or the build's flag

  // Applies the .env file (variables already set win), then computes every value in order.
  // Reads the environment each time it is called; the process-wide copy is `instance()`.
  static Config from_environment();
  // Built on first use and never again; only call after the launcher set FENRA_* variables.
  static const Config& instance();

  // What page templates may read (the secret key is left out on purpose).
  nlohmann::json template_values() const;
};

// The build's packaged flag. The launcher of the installed program sets it before anything else.
void set_build_packaged_flag(bool packaged);
bool build_packaged_flag();

// Rules shared by the launcher and the configuration.
std::filesystem::path user_data_dir();  // "<per-user data base>/FENRA", not created here
std::filesystem::path source_root();    // the folder that holds the configuration module
std::filesystem::path packaged_bundle_dir();  // read-only resources of the installed build

// Reads NAME=value lines (blank lines and # comments skipped, optional "export ", optional
// single or double quotes around the value) into the environment unless NAME is already set.
void apply_env_file(const std::filesystem::path& file);

std::string find_tesseract();
std::string find_poppler();

}  // namespace fenra
