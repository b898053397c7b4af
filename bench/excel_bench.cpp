// Register workbook benchmark tool: makes the input register, and times the import and the
// export through the services, each in its own process so that its peak memory is its own.
//
//   excel_bench make   <register.xlsx> <rows>
//   excel_bench hostile <upload.xlsx> <MiB>           (a small upload naming MiB of shared strings)
//   excel_bench read   <register.xlsx>                (the reader alone)
//   excel_bench import <register.xlsx> <data-dir>     (creates <data-dir>/fenra.db)
//   excel_bench export <data-dir> <out.xlsx>
//   excel_bench floor  <data-dir> <new-dir>           (the imported rows by plain SQL into a new database)
//
// Prints one line: "<what> <seconds> s, peak <MB> MB, <details>".
#include <sqlite3.h>
#include <sys/resource.h>
#include <xlsxwriter.h>
#include <zip.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/db/database.hpp"
#include "app/services/register/excel_exporter.hpp"
#include "app/services/register/excel_importer.hpp"

namespace {

// CPU time of the calling thread: the import writes on it while a second thread reads the sheet.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double peak_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// A register as the business keeps it: every one of the seventeen columns filled, shared strings,
// dates as date cells, amounts as numbers, the PDF number as a number.
int make(const std::string& path, int rows) {
  lxw_workbook* wb = workbook_new(path.c_str());
  lxw_worksheet* ws = workbook_add_worksheet(wb, "Registro");
  lxw_format* date = workbook_add_format(wb);
  format_set_num_format(date, "dd/mm/yyyy");
  const auto& columns = fenra::register_columns();
  for (std::size_t c = 0; c < columns.size(); ++c) {
    worksheet_write_string(ws, 0, static_cast<lxw_col_t>(c), columns[c].heading, nullptr);
  }
  const char* companies[] = {"Ferretería Núñez S.L.", "Acme Iberia S.A.",        "Talleres Mora",
                             "Suministros Zeta",      "Électricité Dupont SARL", "Müller GmbH",
                             "Papelería Central",     "Obras y Reformas Sur"};
  const char* projects[] = {"Obra Norte", "Obra Sur", "Oficina", "Nave 3", "General"};
  for (int r = 1; r <= rows; ++r) {
    const auto row = static_cast<lxw_row_t>(r);
    const long cents = 1000 + (static_cast<long>(r) * 7919) % 500000;
    const double base = static_cast<double>(cents) / 100.0;
    const double vat = static_cast<double>(cents * 21 / 100) / 100.0;
    const double irpf = r % 4 == 0 ? static_cast<double>(cents * 15 / 100) / 100.0 : 0.0;
    lxw_datetime invoice_day{2020 + r % 5, 1 + r % 12, 1 + r % 28, 0, 0, 0};
    lxw_datetime paid_day{2020 + r % 5, 1 + (r + 1) % 12, 1 + (r + 3) % 28, 0, 0, 0};
    std::size_t c = 0;
    auto col = [&c]() { return static_cast<lxw_col_t>(c++); };
    worksheet_write_string(ws, row, col(), projects[r % 5], nullptr);
    worksheet_write_datetime(ws, row, col(), &invoice_day, date);
    worksheet_write_datetime(ws, row, col(), &paid_day, date);
    worksheet_write_number(ws, row, col(), r, nullptr);
    worksheet_write_string(ws, row, col(), ("FAC-" + std::to_string(2024000 + r)).c_str(), nullptr);
    worksheet_write_string(ws, row, col(), companies[r % 8], nullptr);
    worksheet_write_string(ws, row, col(), ("B" + std::to_string(10000000 + r % 8)).c_str(), nullptr);
    worksheet_write_number(ws, row, col(), base, nullptr);
    worksheet_write_number(ws, row, col(), vat, nullptr);
    worksheet_write_number(ws, row, col(), irpf, nullptr);
    worksheet_write_number(ws, row, col(), r % 10 == 0 ? 12.5 : 0.0, nullptr);
    worksheet_write_number(ws, row, col(), r % 20 == 0 ? 3.0 : 0.0, nullptr);
    worksheet_write_number(ws, row, col(), base + vat - irpf, nullptr);
    worksheet_write_string(ws, row, col(), r % 2 ? "Transferencia" : "Domiciliación", nullptr);
    worksheet_write_string(ws, row, col(), r % 3 ? "Materiales" : "Servicios profesionales", nullptr);
    worksheet_write_string(ws, row, col(), r % 3 ? "mensual" : "puntual", nullptr);
    worksheet_write_string(ws, row, col(), r % 2 ? "Fijo" : "Variable", nullptr);
  }
  return workbook_close(wb) == LXW_NO_ERROR ? 0 : 1;
}

// An upload of a few megabytes whose shared strings expand to `mib` MiB: distinct strings made of
// words from a small vocabulary, so that they deflate about thirtyfold (far below the ratio that
// marks a zip bomb, like the upload that once took a server past half a gigabyte), each used by
// one cell of a short register.
int make_hostile(const std::string& path, int mib) {
  const char* words[] = {"factura",  "importe",  "proveedor",     "pago",   "mensual", "obra", "norte",    "sur",
                         "material", "servicio", "transferencia", "cuenta", "gasto",   "fijo", "variable", "total"};
  std::string strings =
      "<?xml version=\"1.0\"?><sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">";
  const std::size_t target = static_cast<std::size_t>(mib) << 20;
  std::uint64_t seed = 88172645463325252ULL;
  int count = 0;
  while (strings.size() < target) {
    strings += "<si><t>";
    strings += std::to_string(count++);
    // A handful of word sequences, so that deflate finds each one again within its window.
    seed = 88172645463325252ULL + static_cast<std::uint64_t>(count % 9);
    for (int w = 0; w < 400; ++w) {
      seed ^= seed << 13;
      seed ^= seed >> 7;
      seed ^= seed << 17;
      strings += ' ';
      strings += words[seed % 16];
    }
    strings += "</t></si>";
  }
  strings += "</sst>";
  std::string sheet =
      "<?xml version=\"1.0\"?><worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
      "<sheetData><row r=\"1\"><c t=\"inlineStr\"><is><t>n\xC2\xBA pdf</t></is></c><c t=\"inlineStr\"><is><t>"
      "EMPRESA</t></is></c></row>";
  for (int r = 0; r < 1000; ++r) {
    sheet +=
        "<row><c><v>" + std::to_string(r + 1) + "</v></c><c t=\"s\"><v>" + std::to_string(r % count) + "</v></c></row>";
  }
  sheet += "</sheetData></worksheet>";
  const std::string rels = "http://schemas.openxmlformats.org/package/2006/relationships";
  const std::string doc = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  auto relationship = [&doc](const char* id, const char* type, const char* target) {
    return std::string("<Relationship Id=\"") + id + "\" Type=\"" + doc + "/" + type + "\" Target=\"" + target + "\"/>";
  };
  const std::pair<std::string, std::string> parts[] = {
      {"_rels/.rels", "<Relationships xmlns=\"" + rels + "\">" +
                          relationship("rId1", "officeDocument", "xl/workbook.xml") + "</Relationships>"},
      {"xl/workbook.xml", "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" xmlns:r=\"" +
                              doc + "\"><sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<Relationships xmlns=\"" + rels + "\">" + relationship("rId1", "worksheet", "worksheets/sheet1.xml") +
           relationship("rId2", "sharedStrings", "sharedStrings.xml") + "</Relationships>"},
      {"xl/worksheets/sheet1.xml", sheet},
      {"xl/sharedStrings.xml", strings},
  };
  int error = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (zip == nullptr) {
    return 1;
  }
  for (const auto& [name, content] : parts) {
    zip_source_t* source = zip_source_buffer(zip, content.data(), content.size(), 0);
    if (source == nullptr || zip_file_add(zip, name.c_str(), source, ZIP_FL_OVERWRITE) < 0) {
      zip_discard(zip);
      return 1;
    }
  }
  return zip_close(zip) == 0 ? 0 : 1;
}

// The floor of the import: the rows that the import stored, held in memory, inserted into a new
// database of the same schema, connection settings and page cache by one prepared INSERT in one
// transaction. Nothing is read from a workbook, parsed, looked up or converted.
int plain_insert(const std::string& from_dir, const std::string& to_dir) {
  struct Value {
    int type = SQLITE_NULL;
    sqlite3_int64 integer = 0;
    double real = 0;
    std::string text;
  };
  sqlite3* src = nullptr;
  if (sqlite3_open_v2((std::filesystem::path(from_dir) / "fenra.db").c_str(), &src, SQLITE_OPEN_READONLY, nullptr) !=
      SQLITE_OK) {
    std::fprintf(stderr, "floor: %s\n", sqlite3_errmsg(src));
    return 1;
  }
  sqlite3_stmt* read = nullptr;
  sqlite3_prepare_v2(src, "SELECT * FROM invoices ORDER BY id", -1, &read, nullptr);
  std::string names;
  std::string marks;
  const int columns = sqlite3_column_count(read);
  for (int c = 1; c < columns; ++c) {  // without the id, as the import leaves it to the table
    names += std::string(c > 1 ? ", " : "") + sqlite3_column_name(read, c);
    marks += c > 1 ? ", ?" : "?";
  }
  std::vector<std::vector<Value>> rows;
  while (sqlite3_step(read) == SQLITE_ROW) {
    auto& row = rows.emplace_back(static_cast<std::size_t>(columns - 1));
    for (int c = 1; c < columns; ++c) {
      Value& v = row[static_cast<std::size_t>(c - 1)];
      v.type = sqlite3_column_type(read, c);
      if (v.type == SQLITE_INTEGER) v.integer = sqlite3_column_int64(read, c);
      if (v.type == SQLITE_FLOAT) v.real = sqlite3_column_double(read, c);
      if (v.type == SQLITE_TEXT) v.text = reinterpret_cast<const char*>(sqlite3_column_text(read, c));
    }
  }
  sqlite3_finalize(read);
  sqlite3_close(src);

  std::filesystem::create_directories(to_dir);
  fenra::Database db(std::filesystem::path(to_dir) / "fenra.db");
  db.create_all();
  fenra::Session s = db.session(fenra::SessionIntent::kWrite);
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = thread_cpu_seconds();
  sqlite3* conn = s.write().getHandle();
  sqlite3_exec(conn, "PRAGMA cache_size = -131072", nullptr, nullptr, nullptr);  // as the import sets it
  sqlite3_stmt* insert = nullptr;
  const std::string sql = "INSERT INTO invoices (" + names + ") VALUES (" + marks + ")";
  if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &insert, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "floor: %s\n", sqlite3_errmsg(conn));
    return 1;
  }
  for (const auto& row : rows) {
    for (int c = 0; c < columns - 1; ++c) {
      const Value& v = row[static_cast<std::size_t>(c)];
      switch (v.type) {
        case SQLITE_INTEGER:
          sqlite3_bind_int64(insert, c + 1, v.integer);
          break;
        case SQLITE_FLOAT:
          sqlite3_bind_double(insert, c + 1, v.real);
          break;
        case SQLITE_TEXT:
          sqlite3_bind_text(insert, c + 1, v.text.data(), static_cast<int>(v.text.size()), SQLITE_STATIC);
          break;
        default:
          sqlite3_bind_null(insert, c + 1);
      }
    }
    if (sqlite3_step(insert) != SQLITE_DONE) {
      std::fprintf(stderr, "floor: %s\n", sqlite3_errmsg(conn));
      return 1;
    }
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  s.commit();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("insert(plain SQL, floor) %.3f s, cpu %.3f s, peak %.1f MB, %zu rows\n", seconds,
              thread_cpu_seconds() - cpu_start, peak_mb(), rows.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using Clock = std::chrono::steady_clock;
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "make" && argc == 4) {
    return make(argv[2], std::stoi(argv[3]));
  }
  if (what == "hostile" && argc == 4) {
    return make_hostile(argv[2], std::stoi(argv[3]));
  }
  if (what == "read" && argc == 3) {
    // The reader alone, for telling its share of the import from the database's.
    const auto start = Clock::now();
    std::size_t cells = 0;
    const auto rows = fenra::read_first_sheet(argv[2], [&cells](std::uint32_t, std::span<const fenra::Cell> row) {
      cells += row.size();
      return true;
    });
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("read(reader only) %.3f s, peak %.1f MB, %zu cells%s%s\n", seconds, peak_mb(), cells,
                rows.ok() ? "" : ": ", rows.ok() ? "" : rows.error().message.c_str());
    return rows.ok() ? 0 : 1;
  }
  if (what == "import" && argc == 4) {
    std::filesystem::create_directories(argv[3]);
    fenra::Database db(std::filesystem::path(argv[3]) / "fenra.db");
    db.create_all();
    fenra::Session s = db.session(fenra::SessionIntent::kWrite);
    const auto start = Clock::now();
    const double cpu_start = thread_cpu_seconds();
    const fenra::ImportStats stats = fenra::import_excel(s, argv[2]);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("import(service) %.3f s, writer cpu %.3f s, peak %.1f MB, %lld created, %lld updated, %zu errors%s%s\n",
                seconds, thread_cpu_seconds() - cpu_start, peak_mb(), static_cast<long long>(stats.created), static_cast<long long>(stats.updated),
                stats.errors.size(), stats.errors.empty() ? "" : ": ",
                stats.errors.empty() ? "" : stats.errors.front().c_str());
    return stats.errors.empty() ? 0 : 1;
  }
  if (what == "export" && argc == 4) {
    fenra::Database db(std::filesystem::path(argv[2]) / "fenra.db");
    fenra::Session s = db.session(fenra::SessionIntent::kRead);
    const auto start = Clock::now();
    const fenra::ExportStats stats = fenra::export_invoices_to_excel(argv[3], s);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("export(service) %.3f s, peak %.1f MB, %lld rows, %zu errors\n", seconds, peak_mb(),
                static_cast<long long>(stats.rows), stats.errors.size());
    return stats.errors.empty() ? 0 : 1;
  }
  if (what == "floor" && argc == 4) {
    return plain_insert(argv[2], argv[3]);
  }
  std::fprintf(stderr,
               "usage: excel_bench make <xlsx> <rows> | hostile <xlsx> <MiB> | read <xlsx> | import <xlsx> <dir> | "
               "export <dir> <xlsx> | floor <dir> <new-dir>\n");
  return 2;
}
