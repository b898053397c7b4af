// Bank statement benchmark tool: makes a CSV statement, and times its import through the service,
// each run in its own process so that its peak memory is its own.
//
//   bank_bench make   <statement.csv> <lines>      (a semicolon CSV in Windows-1252, as banks write)
//   bank_bench schema <data-dir>                   (creates <data-dir>/fenra.db with the tables)
//   bank_bench import <statement.csv> <data-dir>   (imports into <data-dir>/fenra.db)
//
// Prints one line: "<what> <seconds> s, peak <MB> MB, <details>".
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/db/database.hpp"
#include "app/services/bank/bank_importer.hpp"

namespace {

double peak_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// A statement as a Spanish bank exports it: an account line, headings, dates, a description that
// varies, amounts with decimal commas and thousands points, a balance.
int make(const std::string& path, long lines) {
  std::ofstream out(path, std::ios::binary);
  out << "Cuenta;ES12 0000 0418 4502 0005 1332\r\n";
  out << "Fecha;Fecha valor;Concepto;Movimiento;Importe;Divisa;Disponible\r\n";
  const char* concepts[] = {"Recibo Eléctrica del Norte",     "Transferencia a Ferretería Núñez",
                            "Pago tarjeta Papelería Central", "Nómina",
                            "Comisión mantenimiento",         "Cuota autónomos"};
  long balance = 1'000'000'00;
  for (long i = 0; i < lines; ++i) {
    const int day = 1 + static_cast<int>(i % 28);
    const int month = 1 + static_cast<int>((i / 28) % 12);
    const int year = 2020 + static_cast<int>((i / 336) % 5);
    const long cents = (i % 3 == 0 ? 1 : -1) * (100 + (i * 7919) % 250'000);
    balance += cents;
    auto money = [](long c) {
      const long a = c < 0 ? -c : c;
      std::string whole = std::to_string(a / 100);
      for (int k = static_cast<int>(whole.size()) - 3; k > 0; k -= 3) whole.insert(static_cast<std::size_t>(k), ".");
      char frac[4];
      std::snprintf(frac, sizeof frac, "%02ld", a % 100);
      return (c < 0 ? "-" : "") + whole + "," + frac;
    };
    char date[16];
    std::snprintf(date, sizeof date, "%02d/%02d/%04d", day, month, year);
    // Windows-1252 text: the accented letters of the descriptions as single bytes.
    std::string text = std::string(concepts[i % 6]) + " ref " + std::to_string(i);
    std::string latin;
    for (std::size_t k = 0; k < text.size(); ++k) {
      const auto c = static_cast<unsigned char>(text[k]);
      if (c == 0xC3 && k + 1 < text.size()) {
        latin += static_cast<char>(static_cast<unsigned char>(text[++k]) + 0x40);
      } else {
        latin += static_cast<char>(c);
      }
    }
    out << date << ';' << date << ';' << latin << ';' << (cents < 0 ? "Adeudo" : "Abono") << ';' << money(cents)
        << ";EUR;" << money(balance) << "\r\n";
  }
  return out ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "make" && argc == 4) {
    return make(argv[2], std::stol(argv[3]));
  }
  if (what == "schema" && argc == 3) {
    std::filesystem::create_directories(argv[2]);
    fenra::Database db(std::filesystem::path(argv[2]) / "fenra.db");
    db.create_all();
    return 0;
  }
  if (what == "import" && argc == 4) {
    std::filesystem::create_directories(argv[3]);
    fenra::Database db(std::filesystem::path(argv[3]) / "fenra.db");
    db.create_all();
    fenra::Session s = db.session(fenra::SessionIntent::kWrite);
    const auto start = std::chrono::steady_clock::now();
    const fenra::BankImportStats stats =
        fenra::import_bank_file(s, argv[2], std::nullopt, std::nullopt, std::filesystem::path(argv[2]).filename());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("import(service) %.2f s, peak %.1f MB, created %lld, skipped %lld, errors %zu\n", seconds, peak_mb(),
                static_cast<long long>(stats.created), static_cast<long long>(stats.skipped), stats.errors.size());
    return stats.errors.empty() ? 0 : 1;
  }
  std::fprintf(stderr, "usage: bank_bench make <csv> <lines> | schema <dir> | import <csv> <dir>\n");
  return 2;
}
