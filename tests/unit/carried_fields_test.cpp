// The signed, short-lived carrier that brings a refused form's fields to the page after its
// redirect.
#include "app/web/carried_fields.hpp"

#include <gtest/gtest.h>

namespace fenra {
namespace {

// What a browser would send back: the cookie's value from a Set-Cookie line.
std::string sent_back(const httplib::Response& res) {
  // The first '=' ends the cookie's name, so any later '=' inside the signed value is kept. The
  // cut at ';' drops the attributes, as a browser does. With no Set-Cookie header, eq is npos, eq
  // + 1 wraps to 0 and the result is an empty string.
  const std::string line = res.get_header_value("Set-Cookie");
  const auto eq = line.find('=');
  return line.substr(0, line.find(';')).substr(eq + 1);
}

httplib::Request request_with(const std::string& cookie_header) {
  httplib::Request req;
  req.headers.emplace("Cookie", cookie_header);
  return req;
}

TEST(CarriedFields, TravelSignedForOnePathAndOneMinuteAndAreShownOnce) {
  const NoticeSigner signer("key");
  // The clock is passed in as a number, so the test can move it to the exact edges of the
  // lifetime.
  const std::int64_t t0 = 1'700'000'000;
  httplib::Response posted;
  // The comma, the space and the angle brackets must come back unchanged, although a cookie value
  // can't hold them all as they are.
  carry_fields(posted, signer, "/settings/", {{"match_w_name", "1,5 <b>"}, {"next_pdf_id", "12.0"}}, t0);
  const std::string line = posted.get_header_value("Set-Cookie");
  EXPECT_TRUE(line.starts_with("fenra_form="));
  EXPECT_NE(line.find("; Max-Age=60; Path=/settings/; HttpOnly; SameSite=Lax"), std::string::npos);
  const std::string value = sent_back(posted);

  struct Case {
    const char* name;
    std::string cookie_header;
    std::int64_t now;
    std::map<std::string, std::string> expected;
  };
  const std::map<std::string, std::string> both = {{"match_w_name", "1,5 <b>"}, {"next_pdf_id", "12.0"}};
  // An age from 0 to kCarriedFieldsSeconds is accepted, both ends included; one second more, or a
  // signing time still ahead, gives no fields. The last row is signed with the right key and still
  // refused: a good signature isn't enough, since a notice must not be taken for form fields.
  const Case cases[] = {
      {"beside other cookies", "fenra_session=x.y; fenra_form=" + value + "; other=1", t0 + 3, both},
      {"at the last second", "fenra_form=" + value, t0 + kCarriedFieldsSeconds, both},
      {"too old", "fenra_form=" + value, t0 + kCarriedFieldsSeconds + 1, {}},
      {"from the future", "fenra_form=" + value, t0 - 1, {}},
      {"changed by hand", "fenra_form=" + value.substr(1), t0, {}},
      {"signed under another key",
       "fenra_form=" +
           [&] {
             httplib::Response r;
             // This carrier is well formed and fresh, so the key is the one thing that can make it
             // fail.
             carry_fields(r, NoticeSigner("other"), "/settings/", {{"next_pdf_id", "1"}}, t0);
             return sent_back(r);
           }(),
       t0,
       {}},
      {"a notice cookie is no carrier", "fenra_form=" + signer.encode({{"error", "x"}}), t0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Response shown;
    // The call writes the clearing cookie into shown, so the header can be checked only after it.
    EXPECT_EQ(take_carried_fields(request_with(c.cookie_header), shown, signer, "/settings/", c.now), c.expected);
    // Whatever it held, the cookie is cleared so that nothing is shown twice.
    EXPECT_EQ(shown.get_header_value("Set-Cookie"), "fenra_form=; Max-Age=0; Path=/settings/; HttpOnly; SameSite=Lax");
  }

  httplib::Response untouched;
  // The cookie's name must match as a whole: one of these only begins with fenra_form, the other
  // only ends with it. With no carrier in the request, the response gets no clearing cookie
  // either.
  EXPECT_TRUE(
      take_carried_fields(request_with("fenra_formx=1; xfenra_form=2"), untouched, signer, "/settings/", t0).empty());
  EXPECT_FALSE(untouched.has_header("Set-Cookie"));
}

TEST(CarriedFields, ValuesTooLongForACookieStayBehind) {
  const NoticeSigner signer("key");
  // One character over the limit, the shortest value that must be left out.
  const std::string long_path(kCarriedValueLimit + 1, 'a');
  httplib::Response only_long;
  carry_fields(only_long, signer, "/settings/", {{"pdf_storage_folder", long_path}}, 0);
  EXPECT_FALSE(only_long.has_header("Set-Cookie"));

  httplib::Response mixed;
  // A value that is too long is dropped alone; the short field beside it still travels.
  carry_fields(mixed, signer, "/settings/", {{"pdf_storage_folder", long_path}, {"next_pdf_id", "x"}}, 0);
  // Browsers commonly drop a cookie larger than about 4096 bytes.
  EXPECT_LT(mixed.get_header_value("Set-Cookie").size(), 4096u);
  httplib::Response shown;
  EXPECT_EQ(take_carried_fields(request_with("fenra_form=" + sent_back(mixed)), shown, signer, "/settings/", 1),
            (std::map<std::string, std::string>{{"next_pdf_id", "x"}}));
}

}  // namespace
}  // namespace fenra
