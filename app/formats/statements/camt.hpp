#pragma once
// ISO 20022 cash management messages as banks send them: the statement (camt.053), the intraday
// account report (camt.052) and the debit/credit notification (camt.054), of any version, as one
// XML file or as several in a zip.
#include <filesystem>
#include <string_view>

#include "app/formats/statements/statement_entry.hpp"

namespace fenra {

// Whether the file's first bytes (up to 64 KiB; fewer when the file is shorter) show this format.
bool looks_like_camt(std::string_view head);

// Whether the file is a zip with at least one CAMT message among its files (each judged by its
// first bytes, as looks_like_camt does).
bool looks_like_camt_zip(const std::filesystem::path& path);

// Streams the file's movements to `sink`; never throws for what the file holds (only std::bad_alloc).
// The file is either one XML message or a zip of them, whose messages are read in name order.
StatementReadResult read_camt(const std::filesystem::path& path, const StatementEntrySink& sink);

}  // namespace fenra
