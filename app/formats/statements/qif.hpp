#pragma once
// QIF, the interchange text of personal-finance programs: sections headed "!Type:…", records of
// lines tagged by their first letter (D date, T amount, P payee, M memo, L category …) ended by
// "^". Neither the order of day and month nor the decimal mark is stated, so the reader looks at
// all of the file's dates and amounts before it reads any of them.
#include <filesystem>
#include <string_view>

#include "app/formats/statements/statement_entry.hpp"

namespace fenra {

// Whether the file's first bytes (up to 64 KiB; fewer when the file is shorter) show this format.
bool looks_like_qif(std::string_view head);

// Streams the file's movements to `sink`; never throws for what the file holds (only std::bad_alloc).
StatementReadResult read_qif(const std::filesystem::path& path, const StatementEntrySink& sink);

}  // namespace fenra
