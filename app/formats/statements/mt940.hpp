#pragma once
// SWIFT MT940 customer statements, as banks export them: with or without the SWIFT blocks, one
// or several statements per file.
#include <filesystem>
#include <string_view>

#include "app/formats/statements/statement_entry.hpp"

namespace fenra {

// Whether the file's first bytes (up to 64 KiB; fewer when the file is shorter) show this format.
bool looks_like_mt940(std::string_view head);

// Streams the file's movements to `sink`; never throws for what the file holds (only std::bad_alloc).
StatementReadResult read_mt940(const std::filesystem::path& path, const StatementEntrySink& sink);

}  // namespace fenra
