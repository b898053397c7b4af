#pragma once
// The files under "/static", answered with validators so that a page opened again costs no more
// than a few short revalidations. Every file carries an ETag (a digest of its bytes) and a
// Last-Modified time, and a matching If-None-Match (or, without one, If-Modified-Since) is answered
// 304. Files of the vendor folder are asked for with "?v=<their digest>" (the pages get these
// addresses through an import map); such an address never changes its bytes, so it may be kept a
// year without asking. Everything else is "no-cache": kept, but revalidated on every use, so an
// edited script or style shows at once in development.
#include <httplib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace fenra {

class StaticFiles {
 public:
  // `root` is the folder served under "/static". Reads the vendor folder's files once to name
  // their versioned addresses; a missing folder gives none.
  explicit StaticFiles(std::filesystem::path root);

  // The page's import map: every vendor file's plain address mapped to its versioned one, as JSON
  // text that is safe inside a script element. "" when there are no vendor files.
  const std::string& import_map() const { return import_map_; }

  // Answers a GET or HEAD of a file below the root (200 with the file, or 304) and gives true;
  // gives false, touching nothing, for any other request, a path that names no regular file or
  // leaves the root, and a request with a Range (the server's own file handler takes those).
  // Safe to call from many request threads at once; a file changed on disk is read again.
  bool answer(const httplib::Request& req, httplib::Response& res);

  // The digest that names a file's version: what its ETag holds and what "?v=" must carry.
  static std::string digest(const std::string& bytes);

 private:
  struct Entry {
    std::uintmax_t size = 0;
    std::filesystem::file_time_type modified;
    std::string etag;           // with its quotes
    std::string last_modified;  // an HTTP date
    std::time_t modified_seconds = 0;
    std::string version;        // the digest alone
    std::shared_ptr<const std::string> bytes;
  };

  std::shared_ptr<const Entry> entry_for(const std::filesystem::path& file);

  std::filesystem::path root_;
  std::string import_map_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const Entry>> entries_;
};

// Whether a request's If-None-Match names `etag` ("*" included; weak tags compare by their value).
bool etag_matches(const std::string& if_none_match, const std::string& etag);

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT") as seconds since the epoch; -1 when unreadable.
std::time_t parse_http_date(const std::string& text);

}  // namespace fenra
