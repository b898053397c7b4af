// The bank template API over real HTTP: every answer and status, and the sample preview.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/models/bank_template.hpp"
#include "support/test_app.hpp"

namespace fenra {
namespace {

using Json = nlohmann::ordered_json;
using testing::read_bytes;
using testing::TestServer;

// Drives a running TestServer through an HTTP client and checks the status and JSON of the bank
// template endpoints. Both request helpers reduce a response to an Answer, so a test can compare
// the code and the whole body together. The listing helpers fetch the templates again after a
// change, so a write is judged by what a later request sees and not only by its own reply. Each
// test starts its own server, but inside a test the steps depend on their order: ids, names and
// the default mark left by one request are the starting point of the next.
struct Answer {
  int status = 0;
  Json body;
};

// Any method other than GET, POST and PUT is sent as DELETE, and the body is dropped for GET and
// DELETE.
Answer send(httplib::Client& cli, const std::string& method, const std::string& path, const std::string& body = {}) {
  auto r = method == "GET"    ? cli.Get(path)
           : method == "POST" ? cli.Post(path, body, "application/json")
           : method == "PUT"  ? cli.Put(path, body, "application/json")
                              : cli.Delete(path);
  // ASSERT_TRUE can't be used in a function that returns a value, so the failure is recorded here
  // and the next line leaves with status 0, which no expectation matches.
  EXPECT_TRUE(r);
  if (!r) return {};
  Answer a{r->status, nullptr};
  // The header must match exactly. With any other content type the body stays null, so comparisons
  // with an expected JSON body fail.
  if (r->get_header_value("Content-Type") == "application/json") a.body = Json::parse(r->body);
  return a;
}

// Uploads the bytes as one multipart part. The part's field name is a parameter so that a test can
// also send the file under a name the endpoint doesn't look for.
Answer detect(httplib::Client& cli, const std::string& bytes, const std::string& filename,
              const std::string& field = "file") {
  auto r = cli.Post("/api/bank-templates/detect",
                    httplib::MultipartFormDataItems{{field, bytes, filename, "application/octet-stream"}});
  EXPECT_TRUE(r);
  if (!r) return {};
  return {r->status, r->get_header_value("Content-Type") == "application/json" ? Json::parse(r->body) : Json()};
}

// Keeps the order of the server's answer, so callers check the sorting as well as the names.
std::vector<std::string> names_listed(httplib::Client& cli) {
  std::vector<std::string> out;
  const Answer list = send(cli, "GET", "/api/bank-templates");
  for (const auto& t : list.body["templates"]) out.push_back(t["name"]);
  return out;
}

std::vector<std::string> defaults(httplib::Client& cli) {
  std::vector<std::string> out;
  const Answer list = send(cli, "GET", "/api/bank-templates");
  for (const auto& t : list.body["templates"]) {
    if (t["is_default"].get<bool>()) out.push_back(t["name"]);
  }
  return out;
}

// The keys run 0, 2, 1, 3 and column 3 maps to an empty string, so sorting the keys or dropping
// the unmapped column would show up in the comparison of the dumped text.
const std::string kMapping = R"({"0": "value_date", "2": "amount", "1": "reason", "3": ""})";

// The extra text is pasted in just before the closing brace, so it must begin with a comma. The
// name is not escaped and must hold no quotes or backslashes.
std::string create_body(const std::string& name, const std::string& extra = "") {
  return R"({"name": ")" + name + R"(", "column_mapping": )" + kMapping + extra + "}";
}

TEST(BankTemplatesHttp, CreateListUpdateDeleteAndTheDefault) {
  TestServer server;
  auto cli = server.client();

  auto fresh = send(cli, "GET", "/api/bank-templates");
  EXPECT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.body["templates"], Json::array());
  EXPECT_EQ(fresh.body["fields"].size(), 7u);
  // Json is the ordered variant, whose equality also compares the order of keys, so this fixes
  // value, label, required in that sequence.
  EXPECT_EQ(fresh.body["fields"][3], (Json{{"value", "reason"}, {"label", "Description/Reason"}, {"required", true}}));

  auto created = send(cli, "POST", "/api/bank-templates",
                      R"({"name": "  Bank A  ", "description": " Main account ", "column_mapping": )" + kMapping +
                          R"(, "original_headers": ["Fecha", "Concepto", "Importe", "Saldo"], "header_row": "4",)"
                          R"( "is_default": "yes"})");
  // Fatal, because the template and its id read below are needed by the rest of the test.
  ASSERT_EQ(created.status, 201);
  EXPECT_EQ(created.body["ok"], true);
  const Json t = created.body["template"];
  // The stored values are the cleaned ones: outer spaces are gone from the name and description,
  // the text "4" has become the number 4 and "yes" has become true.
  EXPECT_EQ(t["name"], "Bank A");
  EXPECT_EQ(t["description"], "Main account");
  EXPECT_EQ(t["column_mapping"].dump(), Json::parse(kMapping).dump());  // the object as sent, in its order
  EXPECT_EQ(t["original_headers"], (Json{"Fecha", "Concepto", "Importe", "Saldo"}));
  EXPECT_EQ(t["header_row"], 4);
  EXPECT_EQ(t["is_default"], true);
  const std::int64_t a = t["id"];

  // Letter case counts for names; a new default takes the mark from the old one.
  EXPECT_EQ(send(cli, "POST", "/api/bank-templates", create_body("Bank A")).status, 409);
  EXPECT_EQ(send(cli, "POST", "/api/bank-templates", create_body("Bank A")).body["error"],
            "Template \"Bank A\" already exists.");
  EXPECT_EQ(send(cli, "POST", "/api/bank-templates", create_body("bank a", R"(, "is_default": 1)")).status, 201);
  EXPECT_EQ(send(cli, "POST", "/api/bank-templates", create_body("Zeta", R"(, "is_default": 0)")).status, 201);
  // Sorted by character code, where capitals come before small letters. Creation order would have
  // put "bank a" second, and the default gets no special place.
  EXPECT_EQ(names_listed(cli), (std::vector<std::string>{"Bank A", "Zeta", "bank a"}));
  EXPECT_EQ(defaults(cli), std::vector<std::string>{"bank a"});

  // Update: renaming to its own name is fine, to another's is not; is_default is never touched;
  // a mapping without the amount is accepted here.
  auto renamed = send(cli, "PUT", "/api/bank-templates/" + std::to_string(a),
                      R"({"name": "Bank A", "is_default": true, "column_mapping": {"0": "reason"}, "header_row": 2})");
  EXPECT_EQ(renamed.status, 200);
  EXPECT_EQ(renamed.body["template"]["column_mapping"], (Json{{"0", "reason"}}));
  EXPECT_EQ(renamed.body["template"]["header_row"], 2);
  // A field absent from the update body keeps its value.
  EXPECT_EQ(renamed.body["template"]["description"], "Main account");
  EXPECT_EQ(defaults(cli), std::vector<std::string>{"bank a"});
  // The spaces are trimmed before the name is compared, as the quoted name in the error shows.
  auto taken = send(cli, "PUT", "/api/bank-templates/" + std::to_string(a), R"({"name": " Zeta "})");
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.body["error"], "Name \"Zeta\" already taken.");
  // An update with an empty object or null is accepted as no change, whereas creating with either
  // is refused with 400.
  EXPECT_EQ(send(cli, "PUT", "/api/bank-templates/" + std::to_string(a), "{}").status, 200);
  EXPECT_EQ(send(cli, "PUT", "/api/bank-templates/" + std::to_string(a), "null").status, 200);

  // Set-default; an unknown id keeps the default where it was.
  auto marked = send(cli, "POST", "/api/bank-templates/" + std::to_string(a) + "/set-default");
  EXPECT_EQ(marked.status, 200);
  EXPECT_EQ(marked.body["template"]["is_default"], true);
  EXPECT_EQ(defaults(cli), std::vector<std::string>{"Bank A"});
  EXPECT_EQ(send(cli, "POST", "/api/bank-templates/9999/set-default").status, 404);
  EXPECT_EQ(defaults(cli), std::vector<std::string>{"Bank A"});

  // Delete: the default goes with it.
  auto deleted = send(cli, "DELETE", "/api/bank-templates/" + std::to_string(a));
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, (Json{{"ok", true}}));
  // Two templates are still stored, "bank a" and "Zeta", and neither inherits the mark.
  EXPECT_EQ(defaults(cli), std::vector<std::string>{});
  for (const char* method : {"PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(send(cli, method, "/api/bank-templates/" + std::to_string(a), "{}").status, 404);
  }
  // The id has more digits than a 64-bit integer can hold, and is answered like any unknown id.
  EXPECT_EQ(send(cli, "DELETE", "/api/bank-templates/99999999999999999999999").status, 404);
  EXPECT_EQ(cli.Delete("/api/bank-templates/abc")->status, 404);
}

TEST(BankTemplatesHttp, RefusedBodiesStoreNothing) {
  TestServer server;
  auto cli = server.client();
  ASSERT_EQ(send(cli, "POST", "/api/bank-templates", create_body("Kept")).status, 201);
  // "Kept" is the only template, so the first entry is the target for the PUT cases.
  const std::string kept =
      "/api/bank-templates/" +
      std::to_string(send(cli, "GET", "/api/bank-templates").body["templates"][0]["id"].get<std::int64_t>());
  struct Case {
    const char* method;
    std::string body;
    int status;
    std::string error;
  };
  // The cases built with create_body have a valid name and mapping, so only the added field can
  // cause the refusal. A transaction date does not stand in for the required value date. The PUT
  // with a good name and a bad description checks that a refused update is not applied in part:
  // the name must still be "Kept" at the end.
  const Case cases[] = {
      {"POST", "null", 400, "No JSON body."},
      {"POST", "{}", 400, "No JSON body."},
      {"POST", "not json", 400, "The request body is not valid JSON."},
      {"POST", "[1, 2]", 400, "The request body must be a JSON object."},
      {"POST", R"({"name": "   "})", 400, "Template name is required."},
      {"POST", R"({"description": "x"})", 400, "Template name is required."},
      {"POST", R"({"name": 5})", 400, "The name must be text."},
      {"POST", R"({"name": "N"})", 400, "Required fields not mapped: Value Date, Amount, Description/Reason"},
      {"POST", R"({"name": "N", "column_mapping": {"0": "amount", "1": "reason"}})", 400,
       "Required fields not mapped: Value Date"},
      {"POST", R"({"name": "N", "column_mapping": {"0": "amount", "1": "reason", "2": "transaction_date"}})", 400,
       "Required fields not mapped: Value Date"},
      {"POST", R"({"name": "N", "column_mapping": ["amount"]})", 400,
       "column_mapping must be a JSON object of column numbers and field names."},
      {"POST", create_body("N", R"(, "header_row": -1)"), 400, "header_row must be a whole number of 0 or more."},
      {"POST", create_body("N", R"(, "header_row": "2.5")"), 400, "header_row must be a whole number of 0 or more."},
      {"POST", create_body("N", R"(, "original_headers": "Fecha")"), 400,
       "original_headers must be a list of the heading texts."},
      {"PUT", R"({"header_row": true})", 400, "header_row must be a whole number of 0 or more."},
      {"PUT", R"({"column_mapping": null})", 400,
       "column_mapping must be a JSON object of column numbers and field names."},
      {"PUT", R"({"name": "New", "description": 3})", 400, "The description must be text."},
      {"PUT", "\"text\"", 400, "The request body must be a JSON object."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.body);
    // Wrapping "PUT" in a string compares the text; two plain char pointers would compare
    // addresses.
    const auto a = send(cli, c.method, c.method == std::string("PUT") ? kept : "/api/bank-templates", c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, (Json{{"error", c.error}}));
  }
  const auto list = send(cli, "GET", "/api/bank-templates").body["templates"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "Kept");
  EXPECT_EQ(list[0]["column_mapping"], Json::parse(kMapping));
}

std::vector<std::string> upload_folder_files(TestServer& server) {
  std::vector<std::string> names;
  const auto& folder = server.app().config.UPLOAD_FOLDER;
  // A folder that was never created counts as empty; iterating over a missing one would throw.
  if (!std::filesystem::exists(folder)) return names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  return names;
}

TEST(BankTemplatesHttp, SamplePreview) {
  TestServer server;
  auto cli = server.client();
  std::string forty = "Fecha,Concepto,Importe\n";
  // With the heading this makes 40 lines. The day is 1 + i % 9, so it stays between 1 and 9 and
  // the leading zero fits: i = 8 gives 09, i = 9 gives 01.
  for (int i = 1; i < 40; ++i)
    forty += "0" + std::to_string(1 + i % 9) + "/03/2024,Pago " + std::to_string(i) + ",-1\n";

  auto long_sample = detect(cli, forty, "extracto.CSV");
  ASSERT_EQ(long_sample.status, 200);
  EXPECT_EQ(long_sample.body["filename"], "extracto.CSV");
  EXPECT_EQ(long_sample.body["num_columns"], 3);
  // The preview stops at 15 of the 40 rows, so the last index is 14.
  ASSERT_EQ(long_sample.body["preview"].size(), 15u);
  EXPECT_EQ(long_sample.body["preview"][14]["row_index"], 14);
  EXPECT_EQ(long_sample.body["preview"][0]["cells"], (Json{"Fecha", "Concepto", "Importe"}));
  EXPECT_EQ(long_sample.body["fields"].size(), 7u);
  // "Fecha" is detected as the transaction date, so this mapping sent unchanged to create would be
  // refused for lacking the value date.
  EXPECT_EQ(
      long_sample.body["detected"],
      (Json{{"header_row", 0}, {"column_mapping", {{"0", "transaction_date"}, {"1", "reason"}, {"2", "amount"}}}}));

  // A workbook whose rows differ in width: every row is as wide as the table, missing cells empty.
  const std::string workbook = read_bytes(std::string(FENRA_FIXTURES_DIR) + "/bank/extracto_banco.xlsx");
  auto wide = detect(cli, workbook, "extracto.xlsx");
  ASSERT_EQ(wide.status, 200);
  EXPECT_EQ(wide.body["num_columns"], 7);
  ASSERT_EQ(wide.body["preview"].size(), 14u);  // the whole sheet
  EXPECT_EQ(wide.body["preview"][0]["cells"], (Json{"Banco Ejemplo, S.A.", "", "", "", "", "", ""}));
  // A blank row keeps its place in the preview, so the detected header row 6 and the first
  // movement in row 7 are positions in the sheet.
  EXPECT_EQ(wide.body["preview"][5]["cells"], (Json{"", "", "", "", "", "", ""}));
  EXPECT_EQ(wide.body["preview"][7]["cells"][0], "2024-03-01");
  EXPECT_EQ(wide.body["detected"]["header_row"], 6);

  // A line of thousands of fields widens neither the rows shown nor, beyond a bound, the grid;
  // the answer says how wide the file is.
  std::string one_wide = forty + std::string(16'383, ',') + "\n";
  auto below = detect(cli, one_wide, "wide_below.csv");
  ASSERT_EQ(below.status, 200);
  EXPECT_EQ(below.body["num_columns"], 3);
  EXPECT_EQ(below.body["columns_in_file"], 16'384);
  EXPECT_EQ(below.body["preview"][0]["cells"].size(), 3u);
  // Now the wide line is row 0 and is shown, so the grid grows to its limit of 64 and the real
  // heading moves to row 1.
  auto on_top = detect(cli, std::string(16'383, ',') + "\n" + forty, "wide_on_top.csv");
  ASSERT_EQ(on_top.status, 200);
  EXPECT_EQ(on_top.body["num_columns"], 64);
  EXPECT_EQ(on_top.body["preview"][0]["cells"].size(), 64u);
  EXPECT_EQ(on_top.body["detected"]["header_row"], 1);

  auto three = detect(cli, "a,b\n1,2\n3\n", "three.csv");
  EXPECT_EQ(three.body["preview"].size(), 3u);
  EXPECT_EQ(three.body["preview"][2]["cells"], (Json{"3", ""}));
  // No heading is recognised in "a,b", so detection gives null while the preview is still
  // answered.
  EXPECT_EQ(three.body["detected"], nullptr);

  struct Refusal {
    const char* name;
    Answer answer;
    int status;
    std::string error;
  };
  // The uploads run while this array is being built; the loop below only compares the answers. A
  // wrong extension is refused with 400, while a file with an accepted extension whose contents
  // can't be read gives 500.
  const Refusal refusals[] = {
      {"another field", detect(cli, forty, "extracto.csv", "other"), 400, "No file uploaded."},
      {"no file name", detect(cli, forty, ""), 400, "No file uploaded."},
      {"a PDF", detect(cli, "%PDF-1.4", "Extracto.PDF"), 400, "Supported formats: .xlsx, .xls, .csv"},
      {"no extension", detect(cli, forty, "extracto"), 400, "Supported formats: .xlsx, .xls, .csv"},
      {"not a workbook", detect(cli, "%PDF-1.4", "extracto.xlsx"), 500,
       "Could not read file: the file is not an Excel workbook (neither XLSX nor XLS)"},
      {"encrypted",
       detect(cli, read_bytes(std::string(FENRA_FIXTURES_DIR) + "/spreadsheets/lo_password.xls"), "extracto.xls"), 500,
       "Could not read file: the workbook is encrypted (password-protected)"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.answer.status, r.status);
    EXPECT_EQ(r.answer.body, (Json{{"error", r.error}}));
  }
  EXPECT_EQ(send(cli, "POST", "/api/bank-templates/detect", "{}").body, (Json{{"error", "No file uploaded."}}));
  // Checked last so that it covers every upload above, the refused ones included: none may leave a
  // file behind.
  EXPECT_TRUE(upload_folder_files(server).empty());
}

}  // namespace
}  // namespace fenra
