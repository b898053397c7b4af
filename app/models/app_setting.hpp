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
// Stores the value (absent allowed) and commits the whole session at once. Throws on failure.
void set(Session& s, const std::string& key, const std::optional<std::string>& value);
}  // namespace AppSetting

}  // namespace fenra
