// Finding an invoice's PDF: the storage search's order and its limits, and the searchable copy of
// a scan made once, under a temporary name, even when two requests ask at the same moment.
#include "app/services/pdf/invoice_pdf.hpp"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "app/db/database.hpp"
#include "app/models/app_setting.hpp"
#include "app/models/extraction_notes.hpp"
#include "app/models/invoice.hpp"
#include "config.hpp"
#include "support/a_pdf_support.hpp"
#include "support/test_app.hpp"

namespace fenra {
namespace {

namespace fs = std::filesystem;
using testing::pdf_fixture;

void touch(const fs::path& p, const std::string& content = "%PDF-1.4\n") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << content;
}

std::string relative_found(const fs::path& root, const std::string& name) {
  const auto found = find_in_storage(root, name);
  return found ? found->lexically_relative(root).generic_string() : "<none>";
}

TEST(StorageSearch, FolderFilesFirstThenSubfoldersInNameOrder) {
  struct Case {
    std::vector<std::string> files;
    std::string found;
  };
  const std::vector<Case> cases = {
      {{"a/x.pdf", "a/z/x.pdf", "b/x.pdf", "x.pdf"}, "x.pdf"},  // the root's own files first
      {{"a/z/x.pdf", "a/x.pdf", "b/x.pdf"}, "a/x.pdf"},         // then a folder's files before its subfolders
      {{"a/z/x.pdf", "b/x.pdf"}, "a/z/x.pdf"},                  // depth first: a's subtree before b
      {{"b/x.pdf", "B/x.pdf", "a0/none.pdf"}, "B/x.pdf"},       // names in byte order: "B" < "a0" < "b"
      {{"2024/9/x.pdf", "2024/10/x.pdf"}, "2024/10/x.pdf"},     // text order, not number order
      {{"a/X.pdf", "b/x.pdf"}, "b/x.pdf"},                      // the name is compared exactly
      {{"a/x.pdf/inside.pdf", "b/x.pdf"}, "b/x.pdf"},           // a folder of that name is no match
      {{"a/other.pdf"}, "<none>"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    for (const auto& f : c.files) touch(dir.path() / f);
    SCOPED_TRACE(c.found);
    EXPECT_EQ(relative_found(dir.path(), "x.pdf"), c.found);
  }
  EXPECT_FALSE(find_in_storage("/nonexistent/storage", "x.pdf"));
}

TEST(StorageSearch, LinksAreNotFollowedIntoLoopsAndNamesNeverLeaveTheFolder) {
  testing::TempDir dir;
  const fs::path root = dir.path() / "storage";
  touch(root / "a" / "real.pdf");
  touch(dir.path() / "outside.pdf");
  fs::create_directory_symlink(root, root / "a" / "loop");  // a folder link back to the top
  fs::create_symlink(root / "a" / "real.pdf", root / "b-linked.pdf");
  touch(root / "z" / "target.pdf");

  EXPECT_EQ(relative_found(root, "target.pdf"), "z/target.pdf");
  EXPECT_EQ(relative_found(root, "b-linked.pdf"), "b-linked.pdf");  // a link to a file is a file
  for (const std::string name : {"../outside.pdf", "a/real.pdf", "", ".", "..", "a\\real.pdf"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(is_plain_file_name(name));
    EXPECT_FALSE(find_in_storage(root, name));
  }
  EXPECT_TRUE(is_plain_file_name("12_factura ACME.pdf"));
  EXPECT_TRUE(is_plain_file_name("..hidden.pdf"));
}

TEST(StorageSearch, AnUnreadableFolderIsPassedOver) {
  testing::TempDir dir;
  const fs::path root = dir.path();
  touch(root / "a-locked" / "x.pdf");
  touch(root / "b" / "x.pdf");
  fs::permissions(root / "a-locked", fs::perms::none);
  // The super-user reads every folder, so the search runs in a child that has given that up.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    const auto found = find_in_storage(root, "x.pdf");
    ::_exit(found && found->parent_path().filename() == "b" ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  fs::permissions(root / "a-locked", fs::perms::owner_all);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the locked folder stopped the search; 3: could not drop privileges";
}

// A database with one invoice and the two folder settings, and a Tesseract that counts its runs.
class ScanCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "instance");
    db_ = std::make_unique<Database>(dir_.path() / "instance" / "fenra.db");
    db_->create_all();
    storage_ = dir_.path() / "storage";
    scans_ = dir_.path() / "scans";
    fs::create_directories(scans_);
    fs::copy_file(pdf_fixture("scanned_invoice.pdf"), scans_ / "7_scan.pdf");
    Session s = db_->session(SessionIntent::kWrite);
    AppSetting::put(s, "pdf_storage_folder", storage_.string());
    AppSetting::put(s, "pdf_folder", scans_.string());
    Invoice inv;
    inv.pdf_number = 7;
    inv.pdf_filename = "7_scan.pdf";
    inv.extraction_notes = R"({"low_confidence_fields": ["total_amount"]})";
    invoices::insert(s, inv);
    id_ = inv.id;
    s.commit();
  }

  void use_tesseract(const std::string& script_body) {
    const fs::path wrapper = dir_.path() / "tesseract";
    std::ofstream(wrapper) << "#!/bin/sh\necho run >> '" << (dir_.path() / "runs").string() << "'\n" << script_body;
    fs::permissions(wrapper, fs::perms::owner_all);
    ocr_.tesseract_cmd = wrapper.string();
    ocr_.poppler_path = find_poppler();
    ocr_.language = "eng";
  }

  int runs() const {
    std::ifstream in(dir_.path() / "runs");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  Invoice load() {
    Session s = db_->session();
    return *invoices::get(s, id_);
  }

  fs::path month_folder() const {
    const Date today = Date::today_utc();
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d/%02d", today.year(), today.month());
    return storage_ / buf;
  }

  testing::TempDir dir_;
  std::unique_ptr<Database> db_;
  fs::path storage_, scans_;
  std::int64_t id_ = 0;
  OcrOptions ocr_;
};

TEST_F(ScanCopy, TwoFirstRequestsAtOnceMakeOneCopy) {
  // Slow enough that the second request arrives while the first is still recognising.
  use_tesseract("sleep 1\nexec tesseract \"$@\"\n");
  std::vector<PdfLookup> results(2);
  std::vector<std::thread> threads;
  const Invoice inv = load();
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      Session s = db_->session();
      results[i] = locate_invoice_pdf(s, inv, ocr_);
    });
  }
  for (auto& t : threads) t.join();

  const fs::path copy = month_folder() / "7_scan.pdf";
  EXPECT_EQ(runs(), 1);
  for (const auto& r : results) {
    EXPECT_EQ(r.status, PdfLookupStatus::kFound);
    EXPECT_EQ(r.path, copy);
  }
  EXPECT_TRUE(is_searchable_pdf(copy));
  EXPECT_TRUE(fs::exists(scans_ / "7_scan.pdf"));  // the scan stays where it was
  // Only the copy in the month folder: no temporary file left beside it.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(month_folder())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"7_scan.pdf"});
  // The review list keeps its place; the copy's path and the OCR mark follow it.
  EXPECT_EQ(load().extraction_notes.value_or(""), R"({"low_confidence_fields": ["total_amount"], "storage_path": ")" +
                                                      copy.string() + R"(", "ocr_used": true})");

  // From now on the stored path answers at once, without another OCR run.
  Session s = db_->session();
  EXPECT_EQ(locate_invoice_pdf(s, load(), ocr_).path, copy);
  EXPECT_EQ(runs(), 1);
}

TEST_F(ScanCopy, AFailedCopyLeavesNothingBehindAndSendsTheScan) {
  use_tesseract("echo 'Error: simulated failure' >&2\nexit 1\n");
  testing::LogCapture log("pdf_extractor");
  Session s = db_->session();
  const PdfLookup r = locate_invoice_pdf(s, load(), ocr_);
  EXPECT_EQ(r.status, PdfLookupStatus::kFound);
  EXPECT_EQ(r.path, scans_ / "7_scan.pdf");
  EXPECT_TRUE(log.has(spdlog::level::err, "make_searchable_pdf failed")) << log.dump();
  EXPECT_EQ(testing::entries_below(month_folder()), 0u);
  EXPECT_EQ(load().extraction_notes.value_or(""), R"({"low_confidence_fields": ["total_amount"]})");
}

}  // namespace
}  // namespace fenra
