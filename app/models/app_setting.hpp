#pragma once
// The key-value settings store.
#include <optional>
#include <string>

namespace fenra {

class Session;

namespace AppSetting {
// The stored value of `key`; `fallback` only when no row exists. A row whose value is absent
// reads as absent (nothing), not as the fallback.
std::optional<std::string> get(Session& s, const std::string& key,
                               const std::optional<std::string>& fallback = std::nullopt);
// Stores the value (absent allowed) and commits the whole session at once, together with
// everything else the session has pending. Throws on failure.
void set(Session& s, const std::string& key, const std::optional<std::string>& value);
// Stores the value like `set` but leaves the commit to the caller, for changes that must land
// in one transaction with others (the database reset). Throws on failure.
void put(Session& s, const std::string& key, const std::optional<std::string>& value);
}  // namespace AppSetting

}  // namespace fenra
