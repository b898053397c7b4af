#pragma once
// Which of the banks' own statement formats a file is, told by its content (names lie: a Norma
// 43 file comes as .txt, .n43, .aeb or nothing), and its reading through the right reader.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "app/formats/statements/statement_entry.hpp"

namespace fenra {

enum class StatementFormat : std::uint8_t { camt, ofx, mt940, norma43, qif };

// The name a user knows the format by ("Norma 43", "CAMT", "OFX", "MT940", "QIF").
std::string_view statement_format_name(StatementFormat format);

// How many first bytes of a file the recognisers look at.
constexpr std::size_t kStatementHeadBytes = 64 * 1024;

// The format that the first bytes of a file show; nothing for a table (CSV, workbook, HTML), a
// PDF or anything else. A zip archive is not judged here: its members must be looked at.
std::optional<StatementFormat> statement_format_of_head(std::string_view head);

// The same for a file on disk, a zip archive of CAMT statements included. Nothing when the file
// cannot be read.
std::optional<StatementFormat> statement_format_of_file(const std::filesystem::path& path);

// Whether the first bytes are those of a zip archive.
bool is_zip_head(std::string_view head);

// Reads the file with the reader of `format`.
StatementReadResult read_structured_statement(StatementFormat format, const std::filesystem::path& path,
                                              const StatementEntrySink& sink);

}  // namespace fenra
