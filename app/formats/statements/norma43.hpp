#pragma once
// Norma 43: the account statement that Spanish banks hand out as a text file of fixed-width
// records of 80 characters. An account header (11) opens each account's statement, a movement (22)
// may be followed by its concept lines (23) and an equivalence in another currency (24), and a
// closing record (33) gives the statement's counts, totals and balance; 88 ends the file.
#include <filesystem>
#include <string_view>

#include "app/formats/statements/statement_entry.hpp"

namespace fenra {

// Whether the file's first bytes (up to 64 KiB; fewer when the file is shorter) show this format.
bool looks_like_norma43(std::string_view head);

// Streams the file's movements to `sink`; never throws for what the file holds (only std::bad_alloc).
StatementReadResult read_norma43(const std::filesystem::path& path, const StatementEntrySink& sink);

}  // namespace fenra
