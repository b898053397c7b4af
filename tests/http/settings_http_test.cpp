// The settings page and the database reset driven over real HTTP.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "app/models/app_setting.hpp"
#include "app/models/invoice.hpp"
#include "app/web/context.hpp"
#include "support/test_app.hpp"

namespace fenra {

// GoogleTest finds this overload by argument-dependent lookup, which does not look into unnamed
// namespaces, so it has to stay above the one that opens below. With it, a failed comparison of
// notice lists prints text such as "error: Next PDF ID must be 1 or more."
void PrintTo(const Notice& n, std::ostream* os) {
  *os << n.category << ": " << n.message;
}

namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::TestServer;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Passed to AppSetting::get as the fallback, so it comes back when the key has no row. No test may
// store this text as a real value, or a present row would look like a missing one.
constexpr const char* kNoRow = "<no row>";

enum class Encoding { kUrlEncoded, kMultipart };

// A browser sends a form URL-encoded, or as multipart/form-data when the form says so; the fields
// must read the same either way.
httplib::Result post_form(TestServer& server, const std::string& path, const Fields& fields,
                          Encoding encoding = Encoding::kUrlEncoded) {
  // The two empty strings are the file name and content type of the part, which makes it a plain
  // field and not an upload. An empty field list leaves a body with no part in it, a case the
  // table test below treats separately.
  if (encoding == Encoding::kMultipart) {
    httplib::MultipartFormDataItems items;
    for (const auto& [name, value] : fields) items.push_back({name, value, "", ""});
    return server.client().Post(path, items);
  }
  // The body goes out as a ready-made string, so the content type has to be named here for the
  // server to read it as a form.
  return server.client().Post(path, query_string(fields, false), "application/x-www-form-urlencoded");
}

// The cookies an answer sets, "name=value" each, leaving out the ones it clears.
std::vector<std::string> cookies_set(const httplib::Result& res) {
  // Each cookie has its own Set-Cookie header, so the headers are walked by index; asking without
  // one would give only the first. The answer is dereferenced unchecked, so callers assert that it
  // arrived before they call this.
  std::vector<std::string> out;
  for (std::size_t i = 0; i < res->get_header_value_count("Set-Cookie"); ++i) {
    const std::string line = res->get_header_value("Set-Cookie", i);
    // The part before the first semicolon is kept: "a=1; Path=/; HttpOnly" becomes "a=1". With no
    // semicolon, find gives npos and substr keeps the whole line.
    if (line.find("Max-Age=0") == std::string::npos) out.push_back(line.substr(0, line.find(';')));
  }
  return out;
}

// The notices an answer leaves in the session cookie, decoded.
std::vector<Notice> notices_of(TestServer& server, const httplib::Result& res) {
  for (const auto& cookie : cookies_set(res)) {
    if (cookie.starts_with(std::string(kSessionCookie) + "=")) {
      // The cut is made at the first equals sign, so later ones stay part of the value. A value
      // the signer does not accept gives an empty list, which then fails the caller's comparison
      // with the expected notices instead of ending the test run with an exception.
      return server.app().signer.decode(cookie.substr(cookie.find('=') + 1)).value_or(std::vector<Notice>{});
    }
  }
  return {};
}

// The Cookie header a browser sends back after this answer.
std::string cookie_header(const httplib::Result& res) {
  std::string header;
  for (const auto& cookie : cookies_set(res)) header += (header.empty() ? "" : "; ") + cookie;
  return header;
}

// Tells three states apart: the stored text, kNoRow when the key has no row, and "<absent>" when a
// row exists without a value. Each call opens its own read session, so it sees what the server has
// stored by then.
std::string stored(TestServer& server, const std::string& key) {
  Session s = server.session(SessionIntent::kRead);
  return AppSetting::get(s, key, kNoRow).value_or("<absent>");
}

// Prepares settings directly through the model, past the form's checks, so tests can also set up
// values the form itself would not store, such as "TRUE" for a box.
void store(TestServer& server, const std::map<std::string, std::string>& values) {
  Session s = server.session();
  for (const auto& [k, v] : values) AppSetting::set(s, k, v);
}

// A table name cannot be bound as an SQL parameter, so it is joined into the statement; callers
// pass only fixed names written in this test.
std::int64_t count_rows(TestServer& server, const std::string& table) {
  Session s = server.session(SessionIntent::kRead);
  return s.read().execAndGet("SELECT COUNT(*) FROM " + table).getInt64();
}

// The value attribute of the input with this id, as the page shows it.
std::string input_value(const std::string& html, const std::string& id) {
  // A plain text search, not an HTML parser: the id must come before the value inside the tag. The
  // text is returned still escaped, so expectations are written with &lt; and &quot;.
  const auto at = html.find("id=\"" + id + "\"");
  if (at == std::string::npos) return "<no input>";
  const auto tag_end = html.find('>', at);
  const auto v = html.find("value=\"", at);
  // Without the check against the tag's end, an input lacking a value would silently report the
  // value of the next input on the page.
  if (v == std::string::npos || v > tag_end) return "<no value>";
  // Seven is the length of value=" and the text runs from there to the closing quote. For
  // value="77" the second search starts on the first 7, finds the quote two characters on and
  // returns "77".
  return html.substr(v + 7, html.find('"', v + 7) - v - 7);
}

// Only the text from the id to the end of its tag is searched, so the mark of a neighbouring box
// cannot count. A box that is not on the page reads as unchecked.
bool box_checked(const std::string& html, const std::string& id) {
  const auto at = html.find("id=\"" + id + "\"");
  return at != std::string::npos && html.substr(at, html.find('>', at) - at).find(" checked") != std::string::npos;
}

TEST(SettingsHttp, FreshDatabaseShowsTheDefaultsAndStoresNothing) {
  TestServer server;
  auto res = server.client().Get("/settings/");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  const std::string& html = res->body;
  // Compared as text, so the digits count as well: 0.3 in place of 0.30 would fail.
  const std::map<std::string, std::string> shown = {{"pdf_storage_folder", ""},
                                                    {"next_pdf_id", "1"},
                                                    {"ignore_vat_list", ""},
                                                    {"match_amount_tolerance", "0.05"},
                                                    {"match_date_window", "60"},
                                                    {"match_auto_threshold", "0.65"},
                                                    {"match_ambiguous_threshold", "0.30"},
                                                    {"match_score_gap", "0.25"},
                                                    {"match_w_date", "1.00"},
                                                    {"match_w_name", "0.00"}};
  for (const auto& [id, value] : shown) EXPECT_EQ(input_value(html, id), value) << id;
  EXPECT_TRUE(box_checked(html, "use_pdf_id"));
  EXPECT_FALSE(box_checked(html, "match_manual_only"));
  EXPECT_FALSE(box_checked(html, "debug_mode"));
  // The form, the reset and the place of the template editor.
  EXPECT_NE(html.find(R"(action="/settings/")"), std::string::npos);
  EXPECT_NE(html.find(R"(action="/settings/reset")"), std::string::npos);
  EXPECT_NE(html.find(R"(id="bank-template-editor")"), std::string::npos);
  EXPECT_NE(html.find("/static/js/settings.js"), std::string::npos);
  // No folder has a default, so a fresh database has to show this hint; the next test stores a
  // folder and expects it gone.
  EXPECT_NE(html.find(R"(<strong class="warn-text">Not set yet)"), std::string::npos);
  // With no invoice, no highest number in use is named.
  EXPECT_EQ(html.find("The highest number in use is"), std::string::npos);
  // Showing a default must not write it: after the page was served, the settings table still has
  // no row.
  EXPECT_EQ(count_rows(server, "app_settings"), 0);
}

TEST(SettingsHttp, StoredValuesAreShownAsStored) {
  TestServer server;
  // The values are chosen to differ from any tidied form: markup in the folder, "TRUE" in
  // capitals, and 1e-1 where a number printed again would read 0.1.
  store(server, {{"pdf_storage_folder", "/data/pdf <x>"},
                 {"use_pdf_id", "TRUE"},
                 {"next_pdf_id", "77"},
                 {"ignore_vat_list", "B1,B2"},
                 {"match_w_name", "1e-1"},
                 {"match_manual_only", "true"}});
  {
    // A stored absent value is shown as empty text, not as the default.
    Session s = server.session();
    AppSetting::set(s, "match_score_gap", std::nullopt);
  }
  auto res = server.client().Get("/settings/");
  ASSERT_TRUE(res);
  EXPECT_EQ(input_value(res->body, "pdf_storage_folder"), "/data/pdf &lt;x&gt;");
  EXPECT_FALSE(box_checked(res->body, "use_pdf_id"));  // only exactly "true" is on
  EXPECT_EQ(input_value(res->body, "next_pdf_id"), "77");
  EXPECT_EQ(input_value(res->body, "ignore_vat_list"), "B1,B2");
  EXPECT_EQ(input_value(res->body, "match_w_name"), "1e-1");
  EXPECT_EQ(input_value(res->body, "match_score_gap"), "");
  EXPECT_TRUE(box_checked(res->body, "match_manual_only"));
  EXPECT_EQ(res->body.find("Not set yet"), std::string::npos);
}

// One form submission: what was stored before, what is posted, what must be stored after (kNoRow:
// no row at all) and the notices, in order.
struct SaveCase {
  std::string name;
  std::map<std::string, std::string> before;
  Fields form;
  // Only the keys listed here are looked up afterwards; a key a case leaves out is not checked.
  std::map<std::string, std::string> after;
  // Compared as a whole list, so a missing, extra or reordered notice fails the case.
  std::vector<Notice> notices;
};

TEST(SettingsHttp, FormSubmissionsStoreTheirTextAndSetTheirNotices) {
  // Shared by all cases and both encodings, while the server is new for each run. The
  // "new/deep/tree" folder is therefore created by the URL-encoded run and already exists when the
  // multipart run submits it, and both must store it.
  TempDir scratch;
  const std::string existing = (scratch.path() / "pdfs").string();
  fs::create_directories(existing);
  const std::string created = (scratch.path() / "new" / "deep" / "tree").string();
  const std::string a_file = (scratch.path() / "a_file").string();
  // The unnamed stream is closed at the end of this statement, so the file is complete before any
  // case uses its path.
  std::ofstream(a_file) << "x";

  const Notice saved{"success", "Settings saved."};
  const Notice bad_id{"error", "Next PDF ID must be a whole number."};
  const Notice too_small{"error", "Next PDF ID must be 1 or more."};
  // A folder this process may not write in. Root writes wherever the permission bits say no, so
  // it takes a folder of the kernel's, where nobody may create a file.
  const std::string read_only = ::geteuid() == 0 ? std::string("/sys") : (scratch.path() / "read_only").string();
  if (::geteuid() != 0) {
    fs::create_directories(read_only);
    // permissions() replaces the old bits by default, leaving a folder its owner can list and
    // enter but not create files in.
    fs::permissions(read_only, fs::perms::owner_read | fs::perms::owner_exec);
  }
  std::string long_list_typed;
  std::string long_list_stored;
  for (int i = 0; i < 2000; ++i) {
    // Each typed piece is 11 characters ("b10000000, "), so 2000 of them make 22,000 before URL
    // encoding, well beyond 8 KiB. The stored form drops the blanks and the last comma and
    // upper-cases the letter: 2000 times 9 characters plus 1999 commas, 19,999 in all.
    long_list_typed += "b" + std::to_string(10000000 + i) + ", ";
    long_list_stored += (i ? ",B" : "B") + std::to_string(10000000 + i);
  }
  // The cases differ in what a missing or empty field means. A box that is not in the form is
  // stored as "false", since browsers leave unticked boxes out. An empty or missing ignore list is
  // stored as empty text. An empty folder, next number or tunable leaves what was stored. The next
  // number is stored in plain digits (" 0_07 " becomes "7"), while a tunable only loses its outer
  // blanks (" 0.5 " becomes "0.5", but "1_0.2_5" stays).
  const std::vector<SaveCase> cases = {
      {"unchanged page with an empty folder field keeps the folder and stores both boxes off",
       {{"pdf_storage_folder", existing}},
       {{"pdf_storage_folder", ""},
        {"next_pdf_id", ""},
        {"ignore_vat_list", ""},
        {"match_amount_tolerance", ""},
        {"match_date_window", ""}},
       {{"pdf_storage_folder", existing},
        {"use_pdf_id", "false"},
        {"match_manual_only", "false"},
        {"next_pdf_id", kNoRow},
        {"ignore_vat_list", ""},
        {"match_amount_tolerance", kNoRow},
        {"match_date_window", kNoRow}},
       {saved}},
      {"an empty form (no fields at all) still stores the boxes and clears the ignore list",
       {{"ignore_vat_list", "B1"}, {"use_pdf_id", "true"}, {"match_manual_only", "true"}},
       {},
       {{"ignore_vat_list", ""},
        {"use_pdf_id", "false"},
        {"match_manual_only", "false"},
        {"pdf_storage_folder", kNoRow}},
       {saved}},
      {"ticked boxes store true; any non-empty value ticks",
       {},
       {{"use_pdf_id", "on"}, {"match_manual_only", "0"}},
       {{"use_pdf_id", "true"}, {"match_manual_only", "true"}},
       {saved}},
      {"a missing folder is created with its parents and stored trimmed",
       {},
       {{"pdf_storage_folder", "  " + created + "\t"}},
       {{"pdf_storage_folder", created}},
       {saved}},
      {"ignore list: blanks, empty pieces and a trailing comma go, codes are upper-cased",
       {},
       {{"ignore_vat_list", "  b12345678 ,, esb99999999 , "}},
       {{"ignore_vat_list", "B12345678,ESB99999999"}},
       {saved}},
      {"a form far above 8 KiB is read like any other",
       {},
       {{"ignore_vat_list", long_list_typed}, {"use_pdf_id", "on"}},
       {{"ignore_vat_list", long_list_stored}, {"use_pdf_id", "true"}},
       {saved}},
      {"next number with a plus sign", {}, {{"next_pdf_id", "+12"}}, {{"next_pdf_id", "12"}}, {saved}},
      {"next number with leading zeros and underscores",
       {},
       {{"next_pdf_id", " 0_07 "}},
       {{"next_pdf_id", "7"}},
       {saved}},
      {"a negative next number is refused: files would be named -3_…",
       {{"next_pdf_id", "40"}},
       {{"next_pdf_id", "-3"}},
       {{"next_pdf_id", "40"}},
       {too_small}},
      {"so is zero", {}, {{"next_pdf_id", "0"}}, {{"next_pdf_id", kNoRow}}, {too_small}},
      {"a next number that is not whole keeps the stored one",
       {{"next_pdf_id", "40"}},
       {{"next_pdf_id", "12.0"}, {"use_pdf_id", "1"}},
       {{"next_pdf_id", "40"}, {"use_pdf_id", "true"}},
       {bad_id}},
      {"tunables are stored exactly as typed",
       {},
       {{"match_amount_tolerance", " 0.5 "},
        {"match_date_window", "30.0"},
        {"match_auto_threshold", "1e-1"},
        {"match_ambiguous_threshold", "-INF"},
        {"match_score_gap", "nan"},
        {"match_w_date", "1_0.2_5"},
        {"match_w_name", ".5"}},
       {{"match_amount_tolerance", "0.5"},
        {"match_date_window", "30.0"},
        {"match_auto_threshold", "1e-1"},
        {"match_ambiguous_threshold", "-INF"},
        {"match_score_gap", "nan"},
        {"match_w_date", "1_0.2_5"},
        {"match_w_name", ".5"}},
       {saved}},
      {"a tunable that is not a number keeps its value while the rest is saved",
       {{"match_amount_tolerance", "0.10"}},
       {{"match_amount_tolerance", "abc"},
        {"match_date_window", "45"},
        {"next_pdf_id", "9"},
        {"ignore_vat_list", "x1"}},
       {{"match_amount_tolerance", "0.10"},
        {"match_date_window", "45"},
        {"next_pdf_id", "9"},
        {"ignore_vat_list", "X1"}},
       {{"error", "Invalid value for match_amount_tolerance: abc"}}},
      {"every error, in the order of the steps",
       {{"pdf_storage_folder", existing}},
       {{"match_w_name", "1,5"},
        {"match_auto_threshold", " high "},
        {"next_pdf_id", "twelve"},
        {"pdf_storage_folder", a_file}},
       {{"pdf_storage_folder", existing},
        {"match_w_name", kNoRow},
        {"match_auto_threshold", kNoRow},
        {"use_pdf_id", "false"}},
       {{"error", "Could not use storage folder: it is a file, not a folder: " + a_file},
        bad_id,
        {"error", "Invalid value for match_auto_threshold: high"},
        {"error", "Invalid value for match_w_name: 1,5"}}},
      {"a folder that cannot be written in is refused and the stored one kept",
       {{"pdf_storage_folder", existing}},
       {{"pdf_storage_folder", read_only}},
       {{"pdf_storage_folder", existing}},
       {{"error", "Could not use storage folder: Permission denied: " + read_only}}},
      {"a folder below a file cannot be created",
       {},
       {{"pdf_storage_folder", a_file + "/sub"}},
       {{"pdf_storage_folder", kNoRow}},
       {{"error", "Could not create storage folder: Not a directory: " + a_file + "/sub"}}},
  };
  for (const auto& c : cases) {
    for (const Encoding encoding : {Encoding::kUrlEncoded, Encoding::kMultipart}) {
      SCOPED_TRACE(c.name + (encoding == Encoding::kMultipart ? " (multipart)" : " (url-encoded)"));
      // A new server for each run, so nothing stored by one case or encoding can make the next one
      // pass.
      TestServer server;
      store(server, c.before);
      auto res = post_form(server, "/settings/", c.form, encoding);
      ASSERT_TRUE(res);
      if (encoding == Encoding::kMultipart && c.form.empty()) {
        // A multipart body must hold at least one part; one without any is refused and changes
        // nothing, rather than being read as a form that clears the list and the boxes.
        EXPECT_EQ(res->status, 400);
        for (const auto& [key, value] : c.before) EXPECT_EQ(stored(server, key), value) << key;
        continue;
      }
      // The client leaves the redirect unfollowed, which is why the notices can be read from this
      // very answer before a page shows and clears them.
      EXPECT_EQ(res->status, 302);
      EXPECT_EQ(res->get_header_value("Location"), "/settings/");
      for (const auto& [key, value] : c.after) EXPECT_EQ(stored(server, key), value) << key;
      EXPECT_EQ(notices_of(server, res), c.notices);
    }
  }
}

// A next number at or below one in use is stored, with a warning that intake skips used numbers;
// the page shows the highest number in use beside the field.
TEST(SettingsHttp, ANextNumberAtOrBelowOneInUseIsSavedWithAWarning) {
  TestServer server;
  {
    Session s = server.session();
    Invoice inv;
    // The one number in use, and so the highest; the rounds below are measured against it.
    inv.pdf_number = 120;
    invoices::insert(s, inv);
    s.commit();
  }
  // The limit is tested from both sides: 120 equals the highest number and 5 lies below it, so
  // both warn, while 121 is the first one free of the warning. All three are stored. The rounds
  // share one server, and no cookies are sent back, so each answer holds only its own notices.
  for (const auto& [typed, warned] :
       std::vector<std::pair<std::string, bool>>{{"120", true}, {"5", true}, {"121", false}}) {
    SCOPED_TRACE(typed);
    auto res = post_form(server, "/settings/", {{"next_pdf_id", typed}});
    ASSERT_TRUE(res);
    EXPECT_EQ(stored(server, "next_pdf_id"), typed);
    std::vector<Notice> expected = {{"success", "Settings saved."}};
    if (warned) {
      expected.push_back({"warning", "Next PDF ID " + typed +
                                         " is at or below numbers already in use (the highest is 120). Uploads will "
                                         "skip every number in use; no invoice or PDF is ever overwritten."});
    }
    EXPECT_EQ(notices_of(server, res), expected);
  }
  auto page = server.client().Get("/settings/");
  ASSERT_TRUE(page);
  // The raw string runs over a line break and eight blanks, so the page's own indentation is part
  // of what is matched.
  EXPECT_NE(page->body.find(R"(The highest number in use is
        <span class="mono">120</span>.)"),
            std::string::npos);
}

TEST(SettingsHttp, RefusedFieldsShowWhatWasTypedBesideTheirErrorsOnTheNextPage) {
  TempDir scratch;
  const std::string a_file = (scratch.path() / "a_file").string();
  std::ofstream(a_file) << "x";
  TestServer server;
  // A usable folder is stored first, so the refused one has an earlier value to fall back on and
  // the page has something to name as still stored.
  store(server, {{"pdf_storage_folder", scratch.path().string()}});
  auto cli = server.client();
  // Three fields are refused and one, the date window, is accepted, so one page shows both
  // outcomes. The score gap holds a quote and a tag that would break out of the value attribute if
  // they were not escaped.
  auto posted = post_form(server, "/settings/",
                          {{"pdf_storage_folder", a_file},
                           {"next_pdf_id", "1.5"},
                           {"match_score_gap", " \"><b>wide"},
                           {"match_date_window", "45"}});
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->get_header_value("Location"), "/settings/");  // nothing typed travels in the address
  // The HTTP client keeps no cookies between requests, so the test sends them back itself, the
  // notices and the typed values together.
  auto page = cli.Get("/settings/", {{"Cookie", cookie_header(posted)}});
  ASSERT_TRUE(page);
  const std::string& html = page->body;

  // The notices, exactly as they are, in the notice area and beside their fields.
  const std::string gap_error = "Invalid value for match_score_gap: &quot;&gt;&lt;b&gt;wide";
  EXPECT_NE(html.find(R"(<p class="field-error" id="next_pdf_id-error">Next PDF ID must be a whole number.</p>)"),
            std::string::npos);
  EXPECT_NE(html.find(R"(<p class="field-error" id="match_score_gap-error">)" + gap_error + "</p>"), std::string::npos);
  EXPECT_NE(html.find(R"(notice-error"><span>)" + gap_error + "</span>"), std::string::npos);
  EXPECT_NE(html.find(R"(notice-error"><span>Could not use storage folder: it is a file, not a folder: )"),
            std::string::npos);
  EXPECT_EQ(html.find("match_date_window-error"), std::string::npos);

  // Each refused field holds what was typed (escaped), is marked beside its label and says what
  // is still stored; the accepted field shows its new stored value.
  EXPECT_EQ(input_value(html, "pdf_storage_folder"), a_file);
  EXPECT_EQ(input_value(html, "next_pdf_id"), "1.5");
  // The typed text returns with its leading blank, while the notice above quotes it trimmed: the
  // field repeats the input, the message names the value that was judged.
  EXPECT_EQ(input_value(html, "match_score_gap"), " &quot;&gt;&lt;b&gt;wide");
  EXPECT_EQ(input_value(html, "match_date_window"), "45");
  for (const std::string id : {"pdf_storage_folder", "next_pdf_id", "match_score_gap"}) {
    SCOPED_TRACE(id);
    const auto label = html.find("<label for=\"" + id + "\">");
    // Has to stop the test here: with npos as its start, substr below would throw.
    ASSERT_NE(label, std::string::npos);
    // The search is limited to this field's own label, so a mark beside another field cannot
    // satisfy it.
    EXPECT_NE(
        html.substr(label, html.find("</label>", label) - label).find(R"(<span class="field-flag">Not saved</span>)"),
        std::string::npos);
  }
  // For this field and the score gap, "Still stored" names the default, because neither has a row;
  // the checks for kNoRow below confirm it.
  EXPECT_NE(html.find(R"(id="next_pdf_id-kept">Still stored: <span class="mono">1</span>)"), std::string::npos);
  EXPECT_NE(html.find(R"(id="match_score_gap-kept">Still stored: <span class="mono">0.25</span>)"), std::string::npos);
  EXPECT_NE(html.find("id=\"pdf_storage_folder-kept\">Still stored: <span class=\"mono\">" + scratch.path().string()),
            std::string::npos);
  EXPECT_EQ(stored(server, "next_pdf_id"), kNoRow);
  EXPECT_EQ(stored(server, "match_score_gap"), kNoRow);

  // Both cookies are cleared: the next visit shows the stored values and no marks.
  EXPECT_EQ(cookie_header(page), "");
  // Sent without cookies, as a browser would after both were cleared.
  auto again = cli.Get("/settings/");
  EXPECT_EQ(input_value(again->body, "next_pdf_id"), "1");
  EXPECT_EQ(input_value(again->body, "match_score_gap"), "0.25");
  EXPECT_EQ(again->body.find("field-flag"), std::string::npos);
}

TEST(SettingsHttp, CarriedValuesNeedTheirNoticeAndAValidSignature) {
  TestServer server;
  auto cli = server.client();
  auto posted = post_form(server, "/settings/", {{"next_pdf_id", "x"}});
  ASSERT_TRUE(posted);
  std::string carrier;
  for (const auto& cookie : cookies_set(posted)) {
    if (cookie.starts_with("fenra_form=")) carrier = cookie;
  }
  // Stops here if no carrier came back; otherwise both requests below would show the stored value
  // for the wrong reason.
  ASSERT_FALSE(carrier.empty());

  // Without the error notice (the page was already shown), a carried value is not shown.
  auto alone = cli.Get("/settings/", {{"Cookie", carrier}});
  EXPECT_EQ(input_value(alone->body, "next_pdf_id"), "1");
  // With the notice but a carrier changed by hand, the stored value is shown beside the error.
  std::string forged = carrier;
  const std::size_t first = std::string("fenra_form=").size();
  // Changes the first character of the value and nothing else. Choosing X when it is already W
  // makes sure that the result differs, whatever the character was.
  forged[first] = forged[first] == 'W' ? 'X' : 'W';
  std::string session;
  for (const auto& cookie : cookies_set(posted)) {
    if (cookie.starts_with(std::string(kSessionCookie) + "=")) session = cookie;
  }
  // The notice cookie is sent unchanged and still decodes, so the error appears; only the carried
  // value is dropped, and with it the line about what is still stored.
  auto tampered = cli.Get("/settings/", {{"Cookie", session + "; " + forged}});
  EXPECT_NE(tampered->body.find(R"(id="next_pdf_id-error")"), std::string::npos);
  EXPECT_EQ(input_value(tampered->body, "next_pdf_id"), "1");
  EXPECT_EQ(tampered->body.find("next_pdf_id-kept"), std::string::npos);
}

TEST(SettingsHttp, DebugBoxWritesAndRemovesTheFlagFile) {
  TestServer server;
  const fs::path flag = server.app().config.APP_ROOT / "debug_mode.flag";
  struct Step {
    bool ticked;
    bool exists_after;
  };
  // The order covers each change of state: removing a flag that is not there, creating it, writing
  // it again, and removing it. The steps share one server, so each starts from the state the last
  // one left.
  for (const Step step : {Step{false, false}, Step{true, true}, Step{true, true}, Step{false, false}}) {
    SCOPED_TRACE(step.ticked);
    Fields form;
    // An unticked box is left out of the form, as a browser does it; that absence is what asks for
    // the flag to be removed.
    if (step.ticked) form.emplace_back("debug_mode", "1");
    auto res = post_form(server, "/settings/", form);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 302);
    EXPECT_EQ(fs::exists(flag), step.exists_after);
    if (step.exists_after) EXPECT_EQ(read_bytes(flag), "1");
    auto page = server.client().Get("/settings/");
    // The box on the page has to agree with the file after each step.
    EXPECT_EQ(box_checked(page->body, "debug_mode"), step.exists_after);
  }
}

TEST(SettingsHttp, UnwritableApplicationRootGivesTheInternalErrorAndKeepsEarlierKeys) {
  TempDir dir;
  // Running as root ignores permissions, so the root is made unusable in ways that bind everyone:
  // a path below a regular file, and a flag "file" that is a folder with something in it.
  fs::create_directories(dir.path() / "data");
  std::ofstream(dir.path() / "plain_file") << "x";
  struct Case {
    std::string name;
    fs::path app_root;
    bool ticked;
  };
  // A folder that is not empty cannot be removed like a file, so unticking the box fails here even
  // for root.
  fs::create_directories(dir.path() / "root2" / "debug_mode.flag" / "inside");
  // One case for each direction. Ticked, the flag's path would run through a regular file and
  // cannot be created; unticked, the flag's name belongs to the filled folder made above.
  const Case cases[] = {
      {"writing", dir.path() / "plain_file", true},
      {"removing", dir.path() / "root2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir base;
    Config config = testing::test_config(base.path());
    // Only the application root is replaced, and before the server is built from the config; the
    // rest still lies in the usable temporary folder, so the flag is the only step that can fail.
    config.APP_ROOT = c.app_root;
    TestServer server(config);
    Fields form = {{"next_pdf_id", "5"}, {"match_w_date", "2"}};
    if (c.ticked) form.emplace_back("debug_mode", "1");
    auto res = post_form(server, "/settings/", form);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_NE(res->body.find("Internal Server Error"), std::string::npos);
    // An absent header reads as empty text: the failed request leaves neither a notice of success
    // nor carried values.
    EXPECT_EQ(res->get_header_value("Set-Cookie"), "");
    // The settings are stored before the flag is touched, and the error does not take them back,
    // so both posted values are there despite the 500.
    EXPECT_EQ(stored(server, "next_pdf_id"), "5");
    EXPECT_EQ(stored(server, "match_w_date"), "2");
  }
}

// Where the settings page tells the user to go next.
TEST(SettingsHttp, HintsLinkTheImportAndInvoicePages) {
  TestServer server;
  // The body is copied into a string of its own because the answer is a temporary that ends with
  // this statement; a pointer or view into it would dangle.
  const std::string html = server.client().Get("/settings/")->body;
  const auto shows = [&html](const std::string& text) { return html.find(text) != std::string::npos; };
  EXPECT_TRUE(shows(R"(<a href="/import/">Import &amp; Bank page</a>)"));
  EXPECT_TRUE(shows("PDF uploads are refused until a folder is chosen"));
  // Where the register is imported again after a reset.
  EXPECT_TRUE(shows(R"(<a href="/invoices/">Invoices</a> page)"));
}

// Fills the tables the reset empties and the ones it keeps. The transaction matched to invoice 1
// relies on a fresh database, where the first invoice inserted gets that id. The templates have
// ids 3 and 8, with a gap, so that renumbering shows.
void seed_everything(TestServer& server) {
  Session s = server.session();
  s.write().exec(R"SQL(
    INSERT INTO invoices (pdf_number, company_name, total_amount) VALUES (7, 'Acme', 1210), (8, 'Beta', 500);
    INSERT INTO bank_transactions (value_date, reason, amount, original_amount, matched_invoice_id, match_status)
      VALUES ('2024-01-02', 'PAGO ACME', 1210, -1210, 1, 'auto'), ('2024-01-03', 'OTRO', 99, -99, NULL, 'unmatched');
    INSERT INTO company_rules (company_name) VALUES ('Acme');
    INSERT INTO bank_templates (id, name, description, column_mapping, original_headers, header_row, is_default)
      VALUES (3, 'Banco Uno', 'cuenta', '{"0": "value_date", "1": "", "2": "amount"}', '["F", "-", "I"]', 2, 0),
             (8, 'Banco Dos', NULL, '{"1": "amount"}', NULL, 0, 1);
  )SQL");
  // Committed before store() opens a second session, since SQLite lets only one connection write
  // at a time.
  s.commit();
  // Two of these keys, pdf_folder and unknown_key, are there to be dropped by the reset; the
  // others have to survive it.
  store(server, {{"pdf_storage_folder", "/srv/pdf"},
                 {"next_pdf_id", "120"},
                 {"use_pdf_id", "false"},
                 {"match_date_window", "30"},
                 {"match_manual_only", "true"},
                 {"own_company_names", "Mi Empresa S.L."},
                 {"pdf_folder", "/old"},
                 {"unknown_key", "1"}});
}

TEST(SettingsHttp, ResetKeepsSettingsAndTemplatesAndRemovesTheRest) {
  TestServer server;
  seed_everything(server);
  auto res = post_form(server, "/settings/reset", {});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->get_header_value("Location"), "/settings/");
  const auto notices = notices_of(server, res);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].category, "warning");
  // Only the start and the end of the message are fixed here; the wording between them may change
  // without breaking this test.
  EXPECT_TRUE(notices[0].message.starts_with("Database reset. "));
  EXPECT_TRUE(notices[0].message.ends_with(" Please re-import your data files."));

  for (const char* table : {"invoices", "bank_transactions", "company_rules"}) {
    EXPECT_EQ(count_rows(server, table), 0) << table;
  }
  // The keys mapped to kNoRow must have no row. Two of them were stored and are dropped;
  // ignore_vat_list was never stored, and the reset must not write a default for it.
  const std::map<std::string, std::string> kept = {
      {"pdf_storage_folder", "/srv/pdf"}, {"next_pdf_id", "120"}, {"use_pdf_id", "false"}, {"match_date_window", "30"},
      {"match_manual_only", "true"},      {"pdf_folder", kNoRow}, {"unknown_key", kNoRow}, {"ignore_vat_list", kNoRow},
      {"own_company_names", "Mi Empresa S.L."}};
  for (const auto& [key, value] : kept) EXPECT_EQ(stored(server, key), value) << key;

  Session s = server.session(SessionIntent::kRead);
  SQLite::Statement st(s.read(),
                       "SELECT id, name, description, column_mapping, original_headers, header_row, is_default "
                       "FROM bank_templates ORDER BY id");
  std::vector<std::string> rows;
  while (st.executeStep()) {
    std::string row;
    // NULL is spelled out, so a missing description or header list cannot be mistaken for empty
    // text, and the bars keep neighbouring columns apart.
    for (int i = 0; i < 7; ++i) row += (st.getColumn(i).isNull() ? "NULL" : st.getColumn(i).getString()) + "|";
    rows.push_back(row);
  }
  // The templates keep their order but are numbered afresh, 3 and 8 becoming 1 and 2. The other
  // columns are compared character by character, down to the empty entry in the first column
  // mapping.
  EXPECT_EQ(rows, (std::vector<std::string>{
                      R"(1|Banco Uno|cuenta|{"0": "value_date", "1": "", "2": "amount"}|["F", "-", "I"]|2|0|)",
                      R"(2|Banco Dos|NULL|{"1": "amount"}|NULL|0|1|)"}));

  // The page after the reset shows the kept values and the notice.
  auto page = server.client().Get("/settings/", {{"Cookie", cookie_header(res)}});
  ASSERT_TRUE(page);
  EXPECT_EQ(input_value(page->body, "next_pdf_id"), "120");
  EXPECT_NE(page->body.find("notice-warning\"><span>Database reset."), std::string::npos);
}

TEST(SettingsHttp, ResetWithNothingStoredStoresNothing) {
  TestServer server;
  auto res = post_form(server, "/settings/reset", {});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 302);
  // The reset keeps what was stored and adds nothing: with no settings before it there is still no
  // row, and the page below goes on showing the default.
  EXPECT_EQ(count_rows(server, "app_settings"), 0);
  EXPECT_EQ(count_rows(server, "bank_templates"), 0);
  auto page = server.client().Get("/settings/");
  EXPECT_EQ(input_value(page->body, "match_auto_threshold"), "0.65");
}

}  // namespace
}  // namespace fenra
