// Which endpoints a path reaches decides between an answer, a 405 with its Allow list and a 404;
// the quick comparison of a pattern's plain beginning must never change that decision.
#include <gtest/gtest.h>

#include <regex>

#include "app/app.hpp"

namespace fenra {
namespace {

TEST(EndpointMatch, AgreesWithTheWholePatternOnEveryPath) {
  const std::vector<std::string> patterns = {
      "/",       "/settings/",        R"(/invoices/(\d+))", R"(/invoices/api/(\d+)/pdf)", "/a.b",
      "/ab?",    "/x{2}",             "/import/|/other",    R"(^/api/(\w+)$)",            "/caf\u00e9/",
      "/[ab]/c", R"(/n/(\d+)-(\d+)/)"};
  const std::vector<std::string> paths = {
      "/",          "",           "/settings/",   "/settings",   "/settings/x", "/invoices/12", "/invoices/",
      "/invoices/x", "/invoices/12/", "/invoices/api/7/pdf", "/invoices/api/7/pdfx", "/a.b", "/axb", "/a",
      "/ab",        "/abb",       "/xx",          "/x",          "/import/",    "/other",       "/api/name",
      "/api/",      "/caf\u00e9/", "/a/c",        "/c/c",        "/n/1-2/",     "/n/1-/"};
  for (const auto& pattern : patterns) {
    const EndpointInfo endpoint("GET", pattern, "test.endpoint");
    const std::regex whole(pattern);
    for (const auto& path : paths) {
      EXPECT_EQ(endpoint.matches(path), std::regex_match(path, whole)) << pattern << " on " << path;
    }
  }
}

}  // namespace
}  // namespace fenra
