#pragma once
// The statement import's archive that its files share: the name under which an import records
// its movements, chosen with the archive folder in view so that a statement and its copy carry
// the same number, and whether the storage folder of the settings can take a copy at all. The
// copy itself is made by _archive_to_folder (bank_importer.hpp).
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace fenra {
class Session;
}  // namespace fenra

namespace fenra::bank_import {

// The statement name that this import records its movements under: the name itself, or the first
// numbered one that no earlier import took and whose archive name is free in today's folder, so
// that the statement and its copy carry the same number.
std::pair<std::string, int> free_statement_name(Session& session, const std::string& statement_name,
                                                const std::optional<std::filesystem::path>& storage_folder);

// Why a copy cannot be made in the storage folder that the settings name, if it cannot.
std::optional<std::string> unusable_storage(const std::filesystem::path& folder);

}  // namespace fenra::bank_import
