// Static files: validators on every file, 304 for a copy the browser still holds, a year's keep
// for the vendor files' versioned addresses, and nothing served from outside the folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "app/web/static_files.hpp"
#include "support/test_app.hpp"

namespace fenra {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::TestServer;

// Parent folders come first because an ofstream creates none. Binary mode keeps the newline bytes
// as given, so bodies and digests compare exactly. Opening truncates, so a second call replaces
// the file, and the temporary stream closes at the end of the statement, before the next request
// reads the file.
void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// The application served from a bundle of its own: the source's templates, and a static folder
// made here, with an app script, a style and one vendor package.
class StaticBundle {
 public:
  StaticBundle() {
    const fs::path bundle = dir_.path() / "bundle";
    static_dir_ = bundle / "app" / "static";
    fs::create_directories(bundle / "app");
    // The link needs its parent folder, hence the create_directories just before. Linking the
    // templates lets the pages render as in the source, while the import map lists only the vendor
    // files written below.
    fs::create_directory_symlink(fs::path(FENRA_SOURCE_ROOT) / "app" / "templates", bundle / "app" / "templates");
    write(static_dir_ / "js" / "page.js", "export const answer = 42;\n");
    write(static_dir_ / "css" / "page.css", "body { color: #123; }\n");
    write(static_dir_ / "vendor" / "lib" / "lib.min.mjs", "export default 'lib 1.0';\n");
    write(static_dir_ / "vendor" / "lib" / "lib.worker.mjs", "self.onmessage = () => {};\n");
    write(dir_.path() / "secret.txt", "not for the web\n");
    fs::create_directories(dir_.path() / "data");
    Config config = testing::test_config(dir_.path() / "data");
    config.BUNDLE_DIR = bundle;
    server_ = std::make_unique<TestServer>(config);
  }
  TestServer& server() { return *server_; }
  const fs::path& static_dir() const { return static_dir_; }

 private:
  // Members are destroyed in reverse order: the server goes first and the folder it serves from
  // last. Moving dir_ below server_ would turn that round.
  TempDir dir_;
  fs::path static_dir_;
  std::unique_ptr<TestServer> server_;
};

// The result converts to false when no answer came back at all, so the tests assert on it before
// reading a status or a header.
httplib::Result get(TestServer& server, const std::string& path, const httplib::Headers& headers = {}) {
  return server.client().Get(path.c_str(), headers);
}

TEST(StaticFilesHttp, EveryFileCarriesValidatorsAndACopyStillHeldIsAnswered304) {
  StaticBundle bundle;
  TestServer& server = bundle.server();
  const auto first = get(server, "/static/js/page.js");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "export const answer = 42;\n");
  EXPECT_EQ(first->get_header_value("Content-Type"), "text/javascript");
  EXPECT_EQ(first->get_header_value("Cache-Control"), "no-cache");
  const std::string etag = first->get_header_value("ETag");
  const std::string modified = first->get_header_value("Last-Modified");
  // regex_match takes the whole value: two quotes around exactly 20 lowercase hex digits. A weak
  // mark in front, or a digest of another length, fails here.
  EXPECT_TRUE(std::regex_match(etag, std::regex("\"[0-9a-f]{20}\""))) << etag;
  EXPECT_NE(parse_http_date(modified), -1) << modified;

  struct Case {
    const char* what;
    httplib::Headers headers;
    int status;
  };
  // The tag is 22 characters with its quotes; 20 of them from index 1 leave the bare digits for
  // the row that sends them unquoted.
  const std::string tag = etag.substr(1, etag.size() - 2);
  // The rows are built from the tag and time the server has just sent. If-None-Match holds a list,
  // so blanks around commas must not matter, and it compares weakly, so the W/ mark is ignored. A
  // condition that can't be read counts as none: the whole file is sent.
  const std::vector<Case> cases = {
      {"the same tag", {{"If-None-Match", etag}}, 304},
      {"the tag among others", {{"If-None-Match", "\"0000\", " + etag + " , \"ffff\""}}, 304},
      {"the tag marked weak", {{"If-None-Match", "W/" + etag}}, 304},
      {"any tag", {{"If-None-Match", "*"}}, 304},
      {"another tag", {{"If-None-Match", "\"0123456789abcdef0123\""}}, 200},
      {"the tag without its quotes", {{"If-None-Match", tag}}, 200},
      {"the same time", {{"If-Modified-Since", modified}}, 304},
      {"a later time", {{"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}}, 304},
      {"an earlier time", {{"If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}}, 200},
      {"an unreadable time", {{"If-Modified-Since", "yesterday"}}, 200},
      // The tag decides when both are sent: a changed file may keep its time.
      {"another tag, the same time", {{"If-None-Match", "\"0000\""}, {"If-Modified-Since", modified}}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto res = get(server, "/static/js/page.js", c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // A 304 has no body but still repeats the tag and the cache rule, so the browser can go on
    // using its copy under the same terms.
    EXPECT_EQ(res->body, c.status == 304 ? "" : first->body);
    EXPECT_EQ(res->get_header_value("ETag"), etag);
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-cache");
  }

  const auto head = server.client().Head("/static/css/page.css");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(head->get_header_value("Content-Type"), "text/css");
  EXPECT_FALSE(head->get_header_value("ETag").empty());
}

TEST(StaticFilesHttp, VendorFilesAreAskedForByVersionAndKeptAYear) {
  StaticBundle bundle;
  TestServer& server = bundle.server();
  // Every page names the versioned addresses in its import map.
  const auto page = get(server, "/");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200);
  // The version in the address is the digest of the file's bytes, the same value the ETag carries
  // between quotes.
  const std::string version = StaticFiles::digest("export default 'lib 1.0';\n");
  const std::string versioned = "/static/vendor/lib/lib.min.mjs?v=" + version;
  // The expected text starts at the opening of the map and ends with a comma, so this file must be
  // the first entry and another must follow it.
  EXPECT_NE(page->body.find("<script type=\"importmap\">{\"imports\":{\"/static/vendor/lib/lib.min.mjs\":\"" +
                            versioned + "\","),
            std::string::npos)
      << page->body.substr(0, 800);
  EXPECT_NE(page->body.find("\"/static/vendor/lib/lib.worker.mjs\":\"/static/vendor/lib/lib.worker.mjs?v="),
            std::string::npos);
  // The map has to stand before the first module script, since a browser needs it before it
  // resolves the modules' imports.
  EXPECT_LT(page->body.find("importmap"), page->body.find("type=\"module\""));

  struct Case {
    std::string path;
    const char* cache;
  };
  // A well-formed digest, but of page.js: it shows that the version is compared with the bytes of
  // the file asked for, not just checked for its shape.
  const std::string app_version = StaticFiles::digest("export const answer = 42;\n");
  // 31536000 seconds are 365 days of 86400. Only the address with the file's current version earns
  // them.
  const std::vector<Case> cases = {
      {versioned, "public, max-age=31536000, immutable"},
      {"/static/vendor/lib/lib.min.mjs", "no-cache"},
      {"/static/vendor/lib/lib.min.mjs?v=0123456789abcdef0123", "no-cache"},  // not this version
      {"/static/vendor/lib/lib.min.mjs?v=" + app_version, "no-cache"},        // another file's
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto res = get(server, c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Cache-Control"), c.cache);
    EXPECT_EQ(res->get_header_value("ETag"), "\"" + version + "\"") << "one tag whatever the address";
  }

  // An app script asked for with a version is still revalidated: only vendor files are kept.
  const auto script = get(server, "/static/js/page.js?v=" + app_version);
  ASSERT_TRUE(script);
  EXPECT_EQ(script->get_header_value("Cache-Control"), "no-cache");

  // New bytes under the same name get a new tag; the old versioned address is no longer kept.
  write(bundle.static_dir() / "vendor" / "lib" / "lib.min.mjs", "export default 'lib 2.0, longer';\n");
  // The new text is longer than the old, so the file differs in size even if both writes fall
  // within one tick of the file system's clock. The request sends the old tag, which must not
  // bring a 304.
  const auto changed = get(server, versioned, {{"If-None-Match", "\"" + version + "\""}});
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->status, 200);
  EXPECT_EQ(changed->body, "export default 'lib 2.0, longer';\n");
  EXPECT_EQ(changed->get_header_value("ETag"), "\"" + StaticFiles::digest(changed->body) + "\"");
  EXPECT_EQ(changed->get_header_value("Cache-Control"), "no-cache");
}

TEST(StaticFilesHttp, AnEditedFileOfTheSameSizeIsServedAnew) {
  StaticBundle bundle;
  TestServer& server = bundle.server();
  const fs::path file = bundle.static_dir() / "js" / "page.js";
  const auto first = get(server, "/static/js/page.js");
  ASSERT_TRUE(first);
  // 42 becomes 43, so the size stays the same and can't reveal the edit.
  write(file, "export const answer = 43;\n");
  // Two writes this close may get the same time, and Last-Modified counts whole seconds. Five
  // seconds more make the change of time certain.
  fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
  const auto again = get(server, "/static/js/page.js", {{"If-None-Match", first->get_header_value("ETag")}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(again->body, "export const answer = 43;\n");
  EXPECT_NE(again->get_header_value("ETag"), first->get_header_value("ETag"));
}

TEST(StaticFilesHttp, NothingOutsideTheFolderAndRangesStillWork) {
  StaticBundle bundle;
  TestServer& server = bundle.server();
  for (const char* path : {"/static/../secret.txt", "/static/%2e%2e/%2e%2e/secret.txt", "/static/js/",
                           "/static/missing.js", "/static/"}) {
    SCOPED_TRACE(path);
    const auto res = get(server, path);
    ASSERT_TRUE(res);
    // Which refusal comes back is left open. The bodies are searched as well, so an error page
    // that quoted a file would fail too.
    EXPECT_NE(res->status, 200);
    EXPECT_EQ(res->body.find("not for the web"), std::string::npos);
    EXPECT_EQ(res->body.find("answer = 42"), std::string::npos);
  }
  // Both ends of a range are included and counting starts at 0: "export " fills bytes 0 to 6, so 7
  // to 11 are the five letters of "const".
  const auto part = get(server, "/static/js/page.js", {{"Range", "bytes=7-11"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "const");
}

}  // namespace
}  // namespace fenra
