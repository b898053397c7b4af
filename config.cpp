/*
 * Turns environment variables, .env files and the program's own location into one set of paths,
 * tool locations and a signing key. The .env files are applied first because they write into the
 * process environment, which the later lookups read. The run mode is settled next, since it
 * chooses the base folder from which the database and upload paths are derived.
 * set_build_packaged_flag has to run before the first Config::instance(), which keeps its result
 * for the rest of the process.
 */
#include "config.hpp"

#include <openssl/rand.h>

#include <atomic>
#include <fstream>
#include <stdexcept>

#include "app/util/platform.hpp"

namespace fenra {

namespace fs = std::filesystem;

namespace {
std::atomic<bool> g_build_packaged{false};

// An empty variable counts as unset, so a bare "SECRET_KEY=" still leads to a random key instead
// of an empty one.
std::optional<std::string> non_empty_env(const char* name) {
  auto v = platform::get_env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// Each byte gives two hex digits, high half first (0xA7 becomes "a7"), so the key has 64
// characters. It is not stored here: without SECRET_KEY, every start has a new one.
std::string random_key() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for the signing key");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}
}  // namespace

void set_build_packaged_flag(bool packaged) { g_build_packaged = packaged; }
bool build_packaged_flag() { return g_build_packaged; }

fs::path user_data_dir() { return platform::user_data_base() / "FENRA"; }
fs::path source_root() { return fs::path(FENRA_SOURCE_ROOT); }
fs::path packaged_bundle_dir() { return platform::executable_dir().parent_path() / FENRA_INSTALL_DATADIR; }

// A file that cannot be opened yields no lines, so a missing .env is not an error.
void apply_env_file(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("export ", 0) == 0) line = trim(line.substr(7));
    const auto eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    const std::string name = trim(line.substr(0, eq));
    std::string value = trim(line.substr(eq + 1));
    // The length test keeps a lone quote from serving as both opening and closing mark. A quoted
    // value of 5 characters, "a b", keeps the 3 inside; unmatched quotes stay.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // The first setting wins, within a file and across files: A=1 followed by A=2 leaves 1.
    if (!platform::get_env(name.c_str())) platform::set_env(name.c_str(), value);
  }
}

std::string find_tesseract() {
  if (auto v = non_empty_env("TESSERACT_CMD")) return *v;
  if (auto p = platform::find_program("tesseract")) return p->string();
  const std::string local = platform::get_env("LOCALAPPDATA").value_or("");
  for (const fs::path& candidate :
       {fs::path(local) / "Programs" / "Tesseract-OCR" / "tesseract.exe",
        fs::path("C:\\Program Files\\Tesseract-OCR\\tesseract.exe")}) {
    // With an error code, a folder that cannot be examined counts as absent instead of throwing.
    std::error_code ec;
    if (fs::exists(candidate, ec)) return candidate.string();
  }
  return "tesseract";
}

// Gives the folder, not the program: /usr/bin/pdftoppm yields /usr/bin. An empty result means that
// nothing was found.
std::string find_poppler() {
  if (auto v = non_empty_env("POPPLER_PATH")) return *v;
  if (auto p = platform::find_program("pdftoppm")) return p->parent_path().string();
  const std::string local = platform::get_env("LOCALAPPDATA").value_or("");
  for (const fs::path& candidate : {fs::path(local) / "Programs" / "Poppler" / "Library" / "bin",
                                    fs::path("C:\\Program Files\\Poppler\\Library\\bin")}) {
    std::error_code ec;
    if (fs::is_directory(candidate, ec)) return candidate.string();
  }
  return "";
}

Config Config::from_environment() {
  // The working folder first, then the program's own folder: a user who starts the program
  // from a shell expects the .env beside them to count.
  apply_env_file(fs::current_path() / ".env");
  apply_env_file(platform::executable_dir() / ".env");

  Config c;
  // Either sign is enough, so FENRA_FROZEN=0 does not turn a packaged build back into a
  // development one.
  c.packaged = platform::get_env("FENRA_FROZEN").value_or("") == "1" || build_packaged_flag();
  if (c.packaged) {
    auto data = non_empty_env("FENRA_DATA_DIR");
    c.BASE_DIR = data ? fs::path(*data) : user_data_dir();
    c.APP_ROOT = platform::executable_dir();
  } else {
    c.BASE_DIR = source_root();
    c.APP_ROOT = source_root();
  }
  auto bundle = platform::get_env("FENRA_BUNDLE_DIR");
  c.BUNDLE_DIR = bundle ? fs::path(*bundle) : source_root();
  auto key = non_empty_env("SECRET_KEY");
  c.SECRET_KEY = key ? *key : random_key();
  c.DATABASE_PATH = c.BASE_DIR / "instance" / "fenra.db";
  c.UPLOAD_FOLDER = c.BASE_DIR / "uploads" / "invoices";
  c.TESSERACT_CMD = find_tesseract();
  c.POPPLER_PATH = find_poppler();
  return c;
}

const Config& Config::instance() {
  // Initialisation of a local static is thread-safe; if from_environment throws, nothing is kept
  // and the next call tries again.
  static const Config config = from_environment();
  return config;
}

nlohmann::json Config::template_values() const {
  return {
      {"BASE_DIR", BASE_DIR.string()},
      {"APP_ROOT", APP_ROOT.string()},
      {"BUNDLE_DIR", BUNDLE_DIR.string()},
      {"UPLOAD_FOLDER", UPLOAD_FOLDER.string()},
      {"MAX_CONTENT_LENGTH", MAX_CONTENT_LENGTH},
      {"SHOW_INVOICES_TAB", SHOW_INVOICES_TAB},
      {"APP_NAME", APP_NAME},
      {"APP_VERSION", APP_VERSION},
      {"TESSERACT_CMD", TESSERACT_CMD},
      {"POPPLER_PATH", POPPLER_PATH},
      {"OCR_DPI", OCR_DPI},
      {"OCR_LANGUAGE", OCR_LANGUAGE},
  };
}

}  // namespace fenra
