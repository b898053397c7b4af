/*
 * Tells a statement's format from its content and passes the file to the reader for it.
 * statement_format_of_file reads the head of the file, looks inside it when it is a zip archive,
 * and otherwise leaves the choice to statement_format_of_head, where the first recogniser to agree
 * wins. The format found is then given to read_structured_statement together with the path, and
 * nothing is kept between the calls.
 */
#include "app/formats/statements/structured_statement.hpp"

#include <fstream>
#include <string>

#include "app/formats/statements/camt.hpp"
#include "app/formats/statements/mt940.hpp"
#include "app/formats/statements/norma43.hpp"
#include "app/formats/statements/ofx.hpp"
#include "app/formats/statements/qif.hpp"

namespace fenra {

std::string_view statement_format_name(StatementFormat format) {
  switch (format) {
    case StatementFormat::camt:
      return "CAMT";
    case StatementFormat::ofx:
      return "OFX";
    case StatementFormat::mt940:
      return "MT940";
    case StatementFormat::norma43:
      return "Norma 43";
    case StatementFormat::qif:
      return "QIF";
  }
  return "statement";
}

bool is_zip_head(std::string_view head) {
  // An archive without members starts with its end record, PK 05 06, and so does not count here.
  return head.size() >= 4 && head.substr(0, 4) == std::string_view("PK\x03\x04", 4);
}

std::optional<StatementFormat> statement_format_of_head(std::string_view head) {
  // The markup formats first: their heads are the most telling, and neither could be taken for
  // the line formats after them.
  if (looks_like_camt(head)) return StatementFormat::camt;
  if (looks_like_ofx(head)) return StatementFormat::ofx;
  if (looks_like_mt940(head)) return StatementFormat::mt940;
  if (looks_like_norma43(head)) return StatementFormat::norma43;
  if (looks_like_qif(head)) return StatementFormat::qif;
  return std::nullopt;
}

std::optional<StatementFormat> statement_format_of_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string head(kStatementHeadBytes, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  // A file shorter than the buffer makes the read fail at its end, yet gcount still tells how much
  // arrived. Without the cut the recognisers would see zero bytes that are not in the file.
  head.resize(static_cast<std::size_t>(in.gcount()));
  if (is_zip_head(head)) {
    // A workbook is a zip too: only an archive with a CAMT statement in it is one.
    return looks_like_camt_zip(path) ? std::optional(StatementFormat::camt) : std::nullopt;
  }
  return statement_format_of_head(head);
}

StatementReadResult read_structured_statement(StatementFormat format, const std::filesystem::path& path,
                                              const StatementEntrySink& sink) {
  switch (format) {
    case StatementFormat::camt:
      return read_camt(path, sink);
    case StatementFormat::ofx:
      return read_ofx(path, sink);
    case StatementFormat::mt940:
      return read_mt940(path, sink);
    case StatementFormat::norma43:
      return read_norma43(path, sink);
    case StatementFormat::qif:
      return read_qif(path, sink);
  }
  // Reached only by a value outside the enumeration; the sink is then never called.
  StatementReadResult unknown;
  unknown.failure = "The file's format is not known.";
  return unknown;
}

}  // namespace fenra
