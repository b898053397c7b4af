/*
 * Answers requests for static files from an in-memory cache that is checked against the disk on
 * each request. The constructor walks the vendor folder and builds the import map, filling the
 * cache through entry_for on the way. answer turns the request path into a path below the root,
 * gets its entry from entry_for, and then chooses between 304 and the full bytes. Request threads
 * share only the entry map, which the mutex guards; the import map does not change after
 * construction.
 */
#include "app/web/static_files.hpp"

#include <openssl/evp.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "app/util/log.hpp"

namespace fenra {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "/static/";
constexpr std::string_view kVendor = "vendor/";
constexpr const char* kImmutable = "public, max-age=31536000, immutable";
constexpr const char* kRevalidate = "no-cache";

std::shared_ptr<spdlog::logger> log() { return logger("static_files"); }

const char* content_type(const fs::path& file) {
  static const std::map<std::string, const char*> kTypes = {
      {".js", "text/javascript"},       {".mjs", "text/javascript"},     {".css", "text/css"},
      {".html", "text/html"},           {".svg", "image/svg+xml"},       {".png", "image/png"},
      {".ico", "image/x-icon"},         {".json", "application/json"},   {".map", "application/json"},
      {".woff2", "font/woff2"},         {".txt", "text/plain"},          {".gif", "image/gif"},
      {".jpg", "image/jpeg"},           {".webp", "image/webp"},
  };
  // The lookup is case-sensitive, so ".JS" falls to the generic type.
  const auto it = kTypes.find(file.extension().string());
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

// The part of the path below the root, or "" when it is empty or could step out of it.
std::string relative_part(const std::string& path) {
  if (path.compare(0, kPrefix.size(), kPrefix) != 0) return {};
  const std::string rel = path.substr(kPrefix.size());
  if (rel.empty() || rel.find('\0') != std::string::npos || rel.find('\\') != std::string::npos) return {};
  std::size_t start = 0;
  // The bound is inclusive so that a closing slash is seen: for "js/" the second pass starts at 3,
  // the size, finds an empty segment and refuses the path. "js/app.js" passes as two segments.
  while (start <= rel.size()) {
    const std::size_t end = std::min(rel.find('/', start), rel.size());
    const std::string_view segment(rel.data() + start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return {};
    start = end + 1;
  }
  return rel;
}

std::string http_date(std::time_t seconds) {
  std::tm tm{};
  // gmtime_r fills a local struct, where gmtime would share one buffer among the request threads.
  gmtime_r(&seconds, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// The file clock may count from another epoch than the system clock, hence the conversion.
// Fractions of a second are cut because an HTTP date cannot carry them; a file time kept finer
// would look newer than the date the client sends back.
std::time_t to_seconds(fs::file_time_type t) {
  const auto system = fs::file_time_type::clock::to_sys(t);
  return std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(system));
}

bool read_file(const fs::path& file, std::string& out) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  // Inserting an empty file sets the fail bit of s, which is not tested: an empty file counts as
  // read, with empty contents.
  s << in.rdbuf();
  if (in.bad()) return false;
  out = std::move(s).str();
  return true;
}

std::string query_value(const httplib::Request& req, const char* name) {
  return req.has_param(name) ? req.get_param_value(name) : std::string();
}

std::string trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, s.find_last_not_of(" \t") - first + 1));
}

}  // namespace

std::string StaticFiles::digest(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A failure throws, and neither entry_for nor the constructor catches it.
  if (EVP_Digest(bytes.data(), bytes.size(), md, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Twenty hex digits are plenty to tell the versions of one file apart.
  for (unsigned int i = 0; i < 10 && i < length; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xF];
  }
  return out;
}

bool etag_matches(const std::string& if_none_match, const std::string& etag) {
  // The weak mark is cut from both sides, so W/"ab" and "ab" match. The quotes stay and are part
  // of the comparison.
  const std::string_view want = std::string_view(etag).substr(etag.rfind("W/", 0) == 0 ? 2 : 0);
  std::size_t start = 0;
  while (start <= if_none_match.size()) {
    // Splitting at commas is enough here, as the tags made by entry_for hold only hex digits
    // between their quotes.
    const std::size_t end = std::min(if_none_match.find(',', start), if_none_match.size());
    std::string tag = trimmed(std::string_view(if_none_match).substr(start, end - start));
    if (tag == "*") return true;
    if (tag.rfind("W/", 0) == 0) tag.erase(0, 2);
    if (!tag.empty() && tag == want) return true;
    start = end + 1;
  }
  return false;
}

std::time_t parse_http_date(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // strptime stops after the last thing it matched, so text left over makes the date unreadable.
  if (end == nullptr || *end != '\0') return -1;
  // timegm reads the fields as UTC; mktime would shift them by the local time zone.
  return timegm(&tm);
}

StaticFiles::StaticFiles(fs::path root) : root_(std::move(root)) {
  std::error_code ec;
  const fs::path vendor = root_ / "vendor";
  if (!fs::is_directory(vendor, ec)) return;
  std::vector<std::pair<std::string, std::string>> found;
  // The error_code forms keep the walk from throwing; a failed step ends it, and the files found
  // so far still go into the map.
  for (fs::recursive_directory_iterator it(vendor, fs::directory_options::follow_directory_symlink, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const auto entry = entry_for(it->path());
    if (!entry) continue;
    const std::string url = "/static/" + it->path().lexically_relative(root_).generic_string();
    // Maps "/static/vendor/a.js" to the same address followed by "?v=" and the digest of the bytes
    // just read.
    found.emplace_back(url, url + "?v=" + entry->version);
  }
  if (found.empty()) return;
  std::sort(found.begin(), found.end());
  nlohmann::json imports = nlohmann::json::object();
  for (const auto& [plain, versioned] : found) imports[plain] = versioned;
  std::string text = nlohmann::json({{"imports", imports}}).dump();
  // Inside a script element only "</script" could end it early; no address holds "<" after
  // escaping, and JSON reads the escape back as the same character.
  std::string safe;
  for (const char c : text) {
    if (c == '<') {
      safe += "\\u003c";
    } else if (c == '>') {
      safe += "\\u003e";
    } else if (c == '&') {
      safe += "\\u0026";
    } else {
      safe += c;
    }
  }
  import_map_ = std::move(safe);
}

// Gives the cached entry while size and modification time are unchanged, and otherwise reads and
// digests the file anew. Null means no regular file, or one that could not be examined or read.
std::shared_ptr<const StaticFiles::Entry> StaticFiles::entry_for(const fs::path& file) {
  std::error_code ec;
  const auto status = fs::status(file, ec);
  if (ec || !fs::is_regular_file(status)) return nullptr;
  // Size and time are taken before the bytes. Should the file change in between, the entry holds
  // the older stamp, so the next request sees a difference and reads again.
  const std::uintmax_t size = fs::file_size(file, ec);
  if (ec) return nullptr;
  const auto modified = fs::last_write_time(file, ec);
  if (ec) return nullptr;
  const std::string key = file.string();
  {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(key);
    // The shared pointer keeps the entry and its bytes alive for this caller even if another
    // thread replaces it in the map.
    if (it != entries_.end() && it->second->size == size && it->second->modified == modified) return it->second;
  }
  // Read outside the lock: other files are served meanwhile. Two threads that both read a changed
  // file store the same thing.
  auto bytes = std::make_shared<std::string>();
  if (!read_file(file, *bytes)) {
    log()->warn("could not read {}", key);
    return nullptr;
  }
  auto entry = std::make_shared<Entry>();
  entry->size = size;
  entry->modified = modified;
  entry->version = digest(*bytes);
  entry->etag = "\"" + entry->version + "\"";
  entry->modified_seconds = to_seconds(modified);
  entry->last_modified = http_date(entry->modified_seconds);
  // Moved only now, since the digest above still needed the bytes.
  entry->bytes = std::move(bytes);
  std::lock_guard lock(mutex_);
  entries_[key] = entry;
  return entry;
}

bool StaticFiles::answer(const httplib::Request& req, httplib::Response& res) {
  if (req.method != "GET" && req.method != "HEAD") return false;
  if (req.has_header("Range")) return false;
  const std::string rel = relative_part(req.path);
  if (rel.empty()) return false;
  const fs::path file = root_ / fs::path(rel);
  const auto entry = entry_for(file);
  // The last exit with false; it must stay ahead of the first set_header, because a caller told
  // false expects res unchanged.
  if (!entry) return false;

  const std::string version = query_value(req, "v");
  // Only the current digest earns the year-long caching. If a vendor file changes while the server
  // runs, the import map still names the old digest, and that address is then answered with
  // "no-cache".
  const bool versioned = rel.compare(0, kVendor.size(), kVendor) == 0 && !version.empty() && version == entry->version;
  // These headers are set before the freshness test so that a 304 carries them as well.
  res.set_header("Cache-Control", versioned ? kImmutable : kRevalidate);
  res.set_header("ETag", entry->etag);
  res.set_header("Last-Modified", entry->last_modified);

  bool fresh = false;
  // When If-None-Match is present its result stands; a mismatch does not fall back to the date.
  if (req.has_header("If-None-Match")) {
    fresh = etag_matches(req.get_header_value("If-None-Match"), entry->etag);
  } else if (req.has_header("If-Modified-Since")) {
    const std::time_t since = parse_http_date(req.get_header_value("If-Modified-Since"));
    // An unreadable date is -1 and leads to the full answer. Equal times count as fresh, which is
    // the usual case: the client returns the Last-Modified it was given.
    fresh = since >= 0 && entry->modified_seconds <= since;
  }
  if (fresh) {
    res.status = 304;
    return true;
  }
  res.status = 200;
  res.set_content(*entry->bytes, content_type(file));
  return true;
}

}  // namespace fenra
