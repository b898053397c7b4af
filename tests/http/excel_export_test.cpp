// The register download, checked cell by cell with an independent reader (openpyxl), and the
// round trip through the import.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "app/models/invoice.hpp"
#include "app/services/register/excel_exporter.hpp"
#include "app/services/register/excel_importer.hpp"
#include "support/d_notices.hpp"
#include "support/d_register_workbook.hpp"
#include "support/test_app.hpp"

namespace fenra {
namespace {

using nlohmann::json;
using testing::TempDir;
using testing::TestServer;

const char* kXlsxType = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
const std::vector<std::string> kLetters = {"A", "B", "C", "D", "E", "F", "G", "H", "I",
                                           "J", "K", "L", "M", "N", "O", "P", "Q", "R"};

Money money(const char* text) {
  return *Money::parse(text);
}

Invoice complete(std::int64_t pdf_number) {
  Invoice inv;
  inv.pdf_number = pdf_number;
  inv.project_name = "Obra Norte";
  inv.invoice_date = Date::from_iso("2024-03-01");
  inv.payment_date = Date::from_iso("2024-04-15");
  inv.invoice_number = "F-" + std::to_string(pdf_number);
  inv.company_name =
      "Ferreter\xC3\xAD"
      "a N\xC3\xBA\xC3\xB1"
      "ez";
  inv.vat_number = "B12345678";
  inv.amount_excl_vat = money("1000.00");
  inv.vat_amount = money("210.00");
  inv.irpf_retention = money("-150.00");
  inv.total_suplidos = money("24.50");
  inv.supplement = money("0.01");
  inv.total_amount = money("1234.50");
  inv.payment_detail = "Transferencia";
  inv.expense_type = "Materiales";
  inv.payment_frequency = "mensual";
  inv.fixed_or_variable = "Fijo";
  inv.extraction_source = "excel";
  inv.validated = true;
  return inv;
}

void seed(TestServer& server, std::vector<Invoice> list) {
  Session s = server.session();
  for (auto& inv : list) invoices::insert(s, inv);
  s.commit();
}

// Downloads "/export<query>" and reads the workbook with openpyxl.
json download(TestServer& server, const std::string& query = "") {
  auto res = server.client().Get(("/export" + query).c_str());
  if (!res || res->status != 200) throw std::runtime_error("the export did not answer 200");
  EXPECT_EQ(res->get_header_value("Content-Type"), kXlsxType);
  EXPECT_EQ(res->get_header_value("Content-Disposition"), "attachment; filename=\"fenra_export.xlsx\"");
  TempDir dir;
  const std::string path = dir.file("download.xlsx");
  std::ofstream(path, std::ios::binary) << res->body;
  return testing::read_with_openpyxl(path);
}

bool painted(const json& cell) {
  return cell["font_color"] == "CC0000" && cell["fill_type"] == "solid" && cell["fill_color"] == "FFFF00" &&
         !cell["bold"].get<bool>();
}

// The data folder's own temporary folder, where the download's workbook is written.
std::filesystem::path private_temp(TestServer& server) {
  return server.app().config.BASE_DIR / "instance" / "tmp";
}

int temporary_files(TestServer& server) {
  int n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(private_temp(server), ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// Removes each file of `folder` that `matches` names the moment its writer closes it, as a sweep
// of another copy of the program would at the worst moment.
class Sweeper {
 public:
  Sweeper(const std::filesystem::path& folder, std::function<bool(const std::string&)> matches)
      : folder_(folder), matches_(std::move(matches)), fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    std::filesystem::create_directories(folder_);
    EXPECT_GE(::inotify_add_watch(fd_, folder_.c_str(), IN_CLOSE_WRITE), 0);
    thread_ = std::thread([this] { run(); });
  }
  ~Sweeper() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int removed() const { return removed_; }

 private:
  void run() {
    alignas(inotify_event) char buffer[4096];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        const std::string name = event->len > 0 ? event->name : "";
        if (!name.empty() && matches_(name) && ::unlink((folder_ / name).c_str()) == 0) ++removed_;
      }
    }
  }

  std::filesystem::path folder_;
  std::function<bool(const std::string&)> matches_;
  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<int> removed_{0};
  std::thread thread_;
};

// What an export answers: the whole workbook, or no file at all and a notice.
void expect_whole_or_refused(httplib::Client& cli, const httplib::Result& res) {
  ASSERT_TRUE(res);
  if (res->status == 200) {
    // An independent look at the archive's end: its closing record, and the central directory it
    // points at, right before it.
    const std::string& body = res->body;
    ASSERT_GE(body.size(), 22u) << "an empty workbook was sent";
    const std::string tail = body.substr(body.size() - 22);
    ASSERT_EQ(tail.substr(0, 4), std::string("PK\x05\x06", 4));
    std::uint32_t size = 0, offset = 0;
    for (int i = 3; i >= 0; --i) {
      size = size << 8 | static_cast<unsigned char>(tail[12 + i]);
      offset = offset << 8 | static_cast<unsigned char>(tail[16 + i]);
    }
    EXPECT_EQ(std::uint64_t(offset) + size + 22, body.size()) << "a cut workbook was sent";
  } else {
    EXPECT_EQ(res->status, 302);
    const auto shown = testing::notices_in(testing::follow(cli, res));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].message.rfind("Export failed: ", 0), 0u) << shown[0].message;
  }
}

TEST(ExportHttp, HeadingRowLayoutAndTheWidthsOfAnEmptyRegister) {
  TestServer server;
  for (const std::string query : {"", "?q=nothing-matches"}) {
    SCOPED_TRACE(query);
    const json book = download(server, query);
    EXPECT_EQ(book["title"], "Facturas");
    EXPECT_EQ(book["sheets"], 1);
    EXPECT_EQ(book["row1_height"], 30.0);
    // The heading row stays in view, and the filter covers the headings even with no row.
    EXPECT_EQ(book["freeze_panes"], "A2");
    EXPECT_EQ(book["auto_filter"], "A1:R1");
    ASSERT_EQ(book["rows"].size(), 1u);
    const json& heading = book["rows"][0];
    ASSERT_EQ(heading.size(), 18u);
    for (std::size_t c = 0; c < 18; ++c) {
      SCOPED_TRACE(c);
      EXPECT_EQ(heading[c]["value"], export_headings()[c]);
      EXPECT_TRUE(heading[c]["bold"].get<bool>());
      EXPECT_EQ(heading[c]["font_color"], "FFFFFF");
      EXPECT_EQ(heading[c]["fill_type"], "solid");
      EXPECT_EQ(heading[c]["fill_color"], "2563EB");
      EXPECT_EQ(heading[c]["halign"], "center");
      EXPECT_TRUE(heading[c]["wrap"].get<bool>());
    }
    const std::vector<double> widths = {22, 12, 12, 10, 10, 10, 10, 20, 10, 20, 16, 12, 23, 18, 40, 38, 17, 10};
    for (std::size_t c = 0; c < 18; ++c) EXPECT_EQ(book["widths"][kLetters[c]], widths[c]) << kLetters[c];
  }
  const std::vector<std::string> headings = {"SE IMPUTA A PROYECTO",
                                             "FECH. FACT",
                                             "FECHA PAGO",
                                             "n\xC2\xBA pdf",
                                             "NUM.FACT",
                                             "EMPRESA",
                                             "CIF",
                                             "BASE IMPONIBLE (\xE2\x82\xAC)",
                                             "IVA (\xE2\x82\xAC)",
                                             "RETENCI\xC3\x93N IRPF (\xE2\x82\xAC)",
                                             "Total suplidos",
                                             "Suplemento",
                                             "IMPORTE FACTURADO (\xE2\x82\xAC)",
                                             "DETALLE DEL PAGO",
                                             "Distribuci\xC3\xB3n en la cuenta de explotaci\xC3\xB3n",
                                             "Tipo de pago puntual, mensual, anual",
                                             "Fijo o variable",
                                             "Fuente"};
  EXPECT_EQ(export_headings(), headings);
  EXPECT_EQ(temporary_files(server), 0);  // the temporary workbook is gone once sent
}

TEST(ExportHttp, CellsTypesPaintingAndWidths) {
  TestServer server;
  Invoice plain = complete(1234);

  Invoice heuristic;  // read from a PDF without total and company: those two cells are painted
  heuristic.pdf_number = 2;
  heuristic.invoice_date = Date::from_iso("2024-05-02");
  heuristic.extraction_source = "heuristic";
  heuristic.extraction_notes = R"({"low_confidence_fields": [], "storage_path": "/x.pdf"})";

  Invoice ocr = complete(3);  // OCR: date, invoice number, company, CIF and total, filled or not
  ocr.invoice_number.reset();
  ocr.extraction_notes = R"({"ocr_used": true})";

  Invoice listed = complete(4);  // the review list still names the filled company, and a non-column
  listed.company_name = std::string(60, 'C');
  listed.extraction_notes = R"({"low_confidence_fields": ["company_name", "validated"]})";

  Invoice zero;  // a total of 0.00 is a value: written as 0, not painted
  zero.pdf_number = 5;
  zero.company_name = "Cero";
  zero.invoice_date = Date::from_iso("2024-01-01");
  zero.total_amount = money("0.00");
  zero.extraction_source = "heuristic";
  zero.extraction_notes = "not json";

  Invoice only_flag = complete(6);  // paints nothing, yet counts as flagged
  only_flag.extraction_notes = R"({"low_confidence_fields": ["validated"]})";
  seed(server, {plain, heuristic, ocr, listed, zero, only_flag});

  const json book = download(server);
  const json& rows = book["rows"];
  ASSERT_EQ(rows.size(), 7u);
  // Ordered by PDF number, ascending, whatever the insertion order.
  std::vector<std::string> order;
  for (std::size_t r = 1; r < rows.size(); ++r) order.push_back(rows[r][3]["value"]);
  EXPECT_EQ(order, (std::vector<std::string>{"2", "3", "4", "5", "6", "1234"}));

  const json& p = rows[6];
  EXPECT_EQ(p[0]["value"], "Obra Norte");
  EXPECT_EQ(p[1]["value"], "2024-03-01T00:00:00");
  EXPECT_EQ(p[1]["type"], "datetime");
  EXPECT_EQ(p[2]["value"], "2024-04-15T00:00:00");
  EXPECT_EQ(p[3]["value"], "1234");  // the PDF number as text
  EXPECT_EQ(p[3]["type"], "str");
  EXPECT_EQ(p[12]["value"], 1234.5);
  EXPECT_EQ(p[12]["type"], "float");
  EXPECT_EQ(p[9]["value"], -150);
  EXPECT_EQ(p[11]["value"], 0.01);
  EXPECT_EQ(p[17]["value"], "Excel");  // the source in words
  EXPECT_EQ(p[1]["number_format"], "yyyy-mm-dd");
  for (std::size_t c = 7; c <= 12; ++c) {
    SCOPED_TRACE(kLetters[c]);
    EXPECT_EQ(p[c]["halign"], "right");
    EXPECT_NE(p[c]["type"], "str");  // numbers, not text
    EXPECT_EQ(p[c]["number_format"], "#,##0.00\\ \"\xE2\x82\xAC\"");
  }
  for (std::size_t c = 0; c < 18; ++c) {
    SCOPED_TRACE(kLetters[c]);
    EXPECT_FALSE(painted(p[c]));
    EXPECT_EQ(p[c]["fill_type"], nullptr);
    EXPECT_FALSE(p[c]["bold"].get<bool>());
  }

  struct Case {
    std::size_t row;
    std::vector<std::string> painted;  // column letters
  };
  const std::vector<Case> cases = {
      {1, {"F", "M"}}, {2, {"B", "E", "F", "G", "M"}}, {3, {"F"}}, {4, {}}, {5, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("row " + std::to_string(c.row + 1));
    for (std::size_t col = 0; col < 18; ++col) {
      const bool expected = std::find(c.painted.begin(), c.painted.end(), kLetters[col]) != c.painted.end();
      EXPECT_EQ(painted(rows[c.row][col]), expected) << kLetters[col];
    }
  }
  EXPECT_EQ(rows[1][5]["value"], nullptr);    // the painted company cell is empty
  EXPECT_EQ(rows[1][12]["value"], nullptr);   // and so is the total
  EXPECT_EQ(rows[1][12]["halign"], nullptr);  // an amount without a value is not aligned
  EXPECT_EQ(rows[2][4]["value"], nullptr);    // OCR: the missing invoice number is painted too
  EXPECT_EQ(rows[2][12]["halign"], "right");  // painted and right-aligned
  EXPECT_EQ(rows[4][12]["value"], 0);
  EXPECT_EQ(rows[4][12]["halign"], "right");
  EXPECT_EQ(rows[2][12]["number_format"], p[12]["number_format"]);  // painted, still money
  EXPECT_EQ(rows[2][1]["number_format"], "yyyy-mm-dd");
  EXPECT_EQ(book["freeze_panes"], "A2");
  EXPECT_EQ(book["auto_filter"], "A1:R7");

  // 60 characters in F give the widest column; zeros count as nothing.
  EXPECT_EQ(book["widths"]["F"], 40.0);
  EXPECT_EQ(book["widths"]["D"], 10.0);
  EXPECT_EQ(book["widths"]["H"], 20.0);  // the heading is wider than "1000.0"

  // The service counts the rows and the invoices with a review set.
  TempDir dir;
  Session s = server.session(SessionIntent::kRead);
  const ExportStats stats = export_invoices_to_excel(dir.file("all.xlsx"), s);
  EXPECT_TRUE(stats.errors.empty());
  EXPECT_EQ(stats.rows, 6);
  EXPECT_EQ(stats.flagged, 4);
  const ExportStats filtered = export_invoices_to_excel(dir.file("some.xlsx"), s, InvoiceFilter{.source = "heuristic"});
  EXPECT_EQ(filtered.rows, 2);
  EXPECT_EQ(filtered.flagged, 1);
}

TEST(ExportHttp, DashboardFilterSelectsTheRows) {
  TestServer server;
  Invoice a = complete(10);
  a.company_name = "Acme S.L.";
  Invoice b = complete(11);
  b.company_name = "Beta";
  b.invoice_date = Date::from_iso("2023-06-30");
  Invoice c = complete(12);
  c.company_name = "ACME Iberia";
  c.validated = false;
  seed(server, {c, b, a});
  struct Case {
    std::string query;
    std::vector<std::string> pdf_numbers;
  };
  const std::vector<Case> cases = {
      {"?q=acme", {"10", "12"}},
      {"?q=acme&validated=1", {"10"}},
      {"?date_from=2024-01-01&sort=company_name&dir=desc&page=3&per_page=25", {"10", "12"}},
      {"?date_to=2023-12-31", {"11"}},
      {"?source=heuristic", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const json book = download(server, c.query);
    std::vector<std::string> got;
    for (std::size_t r = 1; r < book["rows"].size(); ++r) got.push_back(book["rows"][r][3]["value"]);
    EXPECT_EQ(got, c.pdf_numbers);
  }
}

// Export, then import of the same file, changes no stored field.
TEST(ExportHttp, RoundTripThroughTheImportChangesNothing) {
  TestServer server;
  std::vector<Invoice> list;
  for (int i = 1; i <= 30; ++i) {
    Invoice inv = complete(i * 7);
    inv.total_amount = Money::from_cents(i * 123457 - 1000000);
    inv.amount_excl_vat = Money::from_cents(Money::kMaxCents - i);
    inv.vat_amount = i % 3 ? std::optional<Money>() : money("0.00");
    inv.company_name = "Empresa \xC3\x91" + std::to_string(i) + " & \"Hijos\" <S.L.>";
    inv.payment_date = i % 2 ? std::optional<Date>() : Date::from_ymd(1900 + i * 4, 2, 29);
    inv.project_name = i % 5 ? std::optional<std::string>("Obra " + std::to_string(i)) : std::nullopt;
    inv.invoice_number = std::to_string(100000 + i);  // digits only: still text after the trip
    inv.excel_row = static_cast<std::int64_t>(i + 1);
    // Amounts in another currency get that currency's money format; the import reads them alike.
    if (i % 4 == 0) inv.extraction_notes = R"({"currency": "USD", "low_confidence_fields": []})";
    list.push_back(inv);
  }
  seed(server, list);
  auto snapshot = [&server] {
    std::vector<json> out;
    Session s = server.session(SessionIntent::kRead);
    SQLite::Statement st(s.read(), "SELECT " + invoice_select_list() + " FROM invoices ORDER BY id");
    while (st.executeStep()) {
      const Invoice inv = invoices::from_row(st);
      json j = inv.to_dict();
      j["excel_row"] = inv.excel_row ? *inv.excel_row : -1;
      j["notes"] = inv.extraction_notes.value_or("");
      out.push_back(j);
    }
    return out;
  };
  const auto before = snapshot();

  auto res = server.client().Get("/export");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  TempDir dir;
  const std::string path = dir.file("fenra_export.xlsx");
  std::ofstream(path, std::ios::binary) << res->body;
  Session s = server.session();
  const ImportStats stats = import_excel(s, path);
  EXPECT_TRUE(stats.errors.empty()) << stats.errors.front();
  EXPECT_EQ(stats.updated, 30);
  EXPECT_EQ(stats.created, 0);
  const auto after = snapshot();
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(after[i], before[i]) << i;
}

// The source in the dashboard's words, each currency's money format on its amounts, and column
// widths that fit the amounts as shown; the import still reads such a workbook back.
TEST(ExportHttp, SourceInWordsAndMoneyInItsCurrency) {
  TestServer server;
  struct Case {
    const char* source;
    const char* notes;  // null: none
    const char* words;
    const char* sign;  // what the money format shows after the number
  };
  const std::vector<Case> cases = {
      {"excel", nullptr, "Excel", "\xE2\x82\xAC"},
      {"heuristic", R"({"currency": "USD"})", "PDF (read)", "USD"},
      {"exact", R"({"currency": "GBP"})", "PDF (exact)", "GBP"},
      {"manual", R"({"currency": "usd"})", "Manual", "\xE2\x82\xAC"},  // no currency code: the euro
      {"manual", "not json", "Manual", "\xE2\x82\xAC"},
      {"something new", R"({"currency": "USD"})", "something new", "USD"},
  };
  std::vector<Invoice> list;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Invoice inv = complete(static_cast<std::int64_t>(i + 1));
    inv.extraction_source = cases[i].source;
    if (cases[i].notes) inv.extraction_notes = cases[i].notes;
    list.push_back(inv);
  }
  list[1].total_amount = money("-1234567.89");
  list[0].supplement = money("1234567.89");  // "1,234,567.89 €" is 14 characters, 10 as a bare number
  seed(server, list);

  const json book = download(server);
  ASSERT_EQ(book["rows"].size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].source);
    const json& row = book["rows"][i + 1];
    EXPECT_EQ(row[17]["value"], cases[i].words);
    EXPECT_EQ(row[17]["type"], "str");
    for (std::size_t c = 7; c <= 12; ++c) {
      EXPECT_EQ(row[c]["number_format"], std::string("#,##0.00\\ \"") + cases[i].sign + "\"") << kLetters[c];
    }
  }
  EXPECT_EQ(book["rows"][2][12]["value"], -1234567.89);
  EXPECT_EQ(book["widths"]["L"], 16.0);
  EXPECT_EQ(book["widths"]["R"], 15.0);  // "something new"

  // Read back by the import: every amount as it was stored, whatever its format.
  auto res = server.client().Get("/export");
  ASSERT_TRUE(res);
  TempDir dir;
  const std::string path = dir.file("back.xlsx");
  std::ofstream(path, std::ios::binary) << res->body;
  Session s = server.session();
  const ImportStats stats = import_excel(s, path);
  EXPECT_TRUE(stats.errors.empty());
  EXPECT_EQ(stats.updated, static_cast<int>(cases.size()));
  for (const Invoice& before : list) {
    const auto after = invoices::find_by_pdf_number(s, *before.pdf_number);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->total_amount, before.total_amount);
    EXPECT_EQ(after->irpf_retention, before.irpf_retention);
    EXPECT_EQ(after->invoice_date, before.invoice_date);
  }
}

// A database may hold bytes that are no UTF-8 from before the readers checked; the export still
// writes a sheet that every reader opens, and text that merely looks like the format's escapes
// (or holds control characters, which the writer escapes) comes back as it was.
TEST(ExportHttp, StoredTextThatIsNoUtf8OrLooksLikeAnEscapeSurvivesTheTrip) {
  TestServer server;
  Invoice inv = complete(1);
  inv.company_name = "Acme \xED\xB0\x80 S.L.";  // a lone surrogate encoded as UTF-8
  inv.vat_number = "B1\xFF";
  inv.payment_detail = "ref _x0041_ and _x005F_ and _xZZZZ_";
  inv.project_name = "tab\tbell\x07";
  seed(server, {inv});

  // Each byte of the encoded surrogate is one invalid sequence, so one U+FFFD each.
  const std::string replaced = "Acme \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD S.L.";
  const json sheet = download(server);  // another reader opens it (it leaves the escapes as written)
  const json& row = sheet["rows"][1];
  EXPECT_EQ(row[5]["value"], replaced);
  EXPECT_EQ(row[6]["value"], "B1\xEF\xBF\xBD");

  // And the program reads its own export back.
  auto res = server.client().Get("/export");
  TempDir dir;
  const std::string path = dir.file("fenra_export.xlsx");
  std::ofstream(path, std::ios::binary) << res->body;
  Session s = server.session();
  const ImportStats stats = import_excel(s, path);
  ASSERT_TRUE(stats.errors.empty()) << stats.errors.front();
  Session r = server.session(SessionIntent::kRead);
  const Invoice back = *invoices::find_by_pdf_number(r, 1);
  EXPECT_EQ(back.company_name, replaced);
  EXPECT_EQ(back.payment_detail, "ref _x0041_ and _x005F_ and _xZZZZ_");
  EXPECT_EQ(back.project_name, "tab\tbell\x07");
}

TEST(ExportHttp, FailureGivesANoticeOnTheDashboard) {
  TestServer server;
  Invoice huge = complete(1);
  huge.payment_detail = std::string(40'000, 'x');  // more than a spreadsheet cell holds
  seed(server, {huge});
  auto cli = server.client();
  auto res = cli.Get("/export");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->get_header_value("Location"), "/");
  const auto shown = testing::notices_in(testing::follow(cli, res));
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].category, "error");
  EXPECT_EQ(shown[0].message.rfind("Export failed: ", 0), 0u);
  EXPECT_NE(shown[0].message.find("payment_detail"), std::string::npos) << shown[0].message;
  EXPECT_EQ(temporary_files(server), 0);

  // The service itself reports an unwritable path as data.
  Session s = server.session(SessionIntent::kRead);
  const ExportStats stats = export_invoices_to_excel("/nonexistent-folder/x.xlsx", s);
  ASSERT_EQ(stats.errors.size(), 1u);
  EXPECT_FALSE(stats.errors[0].empty());
}

// Another copy of the program on this machine, working on other data, sweeps the shared temporary
// folder at its start-up; that never touches this copy's export. And whatever becomes of the file
// between its writing and its reading back, an empty or cut workbook is never sent as the register.
TEST(ExportHttp, AnExportIsSentWholeOrNotAtAll) {
  TestServer server;
  seed(server, {complete(1), complete(2), complete(3)});
  auto cli = server.client();
  {
    Sweeper other_copy(std::filesystem::temp_directory_path(),
                       [](const std::string& name) { return name.rfind("fenra_export_", 0) == 0; });
    for (int i = 0; i < 10; ++i) {
      SCOPED_TRACE(i);
      auto res = cli.Get("/export");
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200);
      expect_whole_or_refused(cli, res);
    }
  }
  Sweeper anything(private_temp(server), [](const std::string&) { return true; });
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    expect_whole_or_refused(cli, cli.Get("/export"));
  }
  EXPECT_GT(anything.removed(), 0);
}

}  // namespace
}  // namespace fenra
