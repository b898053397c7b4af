#pragma once
// OFX and QFX statements: the SGML form (a header of NAME:VALUE lines, tags left open) and the XML
// form, both read by one tokenizer that needs neither.
#include <filesystem>
#include <string_view>

#include "app/formats/statements/statement_entry.hpp"

namespace fenra {

// Whether the file's first bytes (up to 64 KiB; fewer when the file is shorter) show this format.
bool looks_like_ofx(std::string_view head);

// Streams the file's movements to `sink`; never throws for what the file holds (only std::bad_alloc).
StatementReadResult read_ofx(const std::filesystem::path& path, const StatementEntrySink& sink);

}  // namespace fenra
