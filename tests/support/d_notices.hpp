#pragma once
// Following a redirect the way a browser does, with the session cookie that carries the notices,
// and reading the notices shown on the page.
#include <httplib.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace fenra::testing {

struct ShownNotice {
  std::string category;
  std::string message;  // HTML entities decoded
  bool operator==(const ShownNotice&) const = default;
};

// Readable failure messages.
inline void PrintTo(const ShownNotice& n, std::ostream* os) {
  *os << n.category << ": " << n.message;
}

// The notices rendered in a page's notice area, in order.
std::vector<ShownNotice> notices_in(const std::string& html);

// Requests the redirect's target with the cookie that the redirect set; gives the page's body.
// Throws std::runtime_error when `redirect` is no redirect or the target does not answer 200.
std::string follow(httplib::Client& client, const httplib::Result& redirect);

}  // namespace fenra::testing
