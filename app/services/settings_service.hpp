#pragma once
// The settings page's save steps, its view of the store, and the database reset. Nothing here
// sees HTTP: the route hands in the form fields and turns the outcomes into notices.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/user_formats.hpp"

namespace fenra {

class Session;

// One key of the settings store and the default that every reader of it agrees on.
struct SettingKey {
  std::string_view key;
  std::optional<std::string_view> default_value;  // nothing: the key has no default (reads as absent)
};

// Every key of the store, in the order the page shows them and the reset restores them. The
// defaults are stored text exactly as written ("0.30", not 0.3).
inline constexpr std::array<SettingKey, 16> kSettingKeys = {{
    {"pdf_storage_folder", ""},
    {"use_pdf_id", "true"},
    {"next_pdf_id", "1"},
    {"ignore_vat_list", ""},
    {"own_company_names", ""},
    {"number_format", "en"},
    {"date_format", "iso"},
    {"match_amount_tolerance", "0.05"},
    {"match_date_window", "60"},
    {"match_auto_threshold", "0.65"},
    {"match_ambiguous_threshold", "0.30"},
    {"match_score_gap", "0.25"},
    {"match_w_date", "1.00"},
    {"match_w_name", "0.00"},
    {"match_manual_only", "false"},
    {"pdf_folder", std::nullopt},
}};

// The eight matching keys, in table order (the manual-only flag last).
inline constexpr std::span<const SettingKey> match_setting_keys() {
  return std::span<const SettingKey>(kSettingKeys).subspan(7, 8);
}
// The keys that survive a database reset: all but `pdf_folder`.
inline constexpr std::span<const SettingKey> preserved_setting_keys() {
  return std::span<const SettingKey>(kSettingKeys).first(15);
}

// The default of a key of the table; nothing for `pdf_folder` and for keys outside the table.
std::optional<std::string> setting_default(std::string_view key);
// The stored value of a key, or its table default when no row exists (AppSetting::get semantics:
// a stored absent value stays absent). Reads within the session; never commits.
std::optional<std::string> read_setting(Session& s, std::string_view key);
// Flags count as on only when the text is exactly "true".
inline bool setting_flag_on(const std::optional<std::string>& v) {
  return v && *v == "true";
}

// The plain decimal form of a whole number written with an optional sign and digits, single
// underscores allowed between digits ("+0_07" gives "7", "-0" gives "0"); nothing for any other
// text and for numbers outside the 64-bit range (a PDF number must fit the database column).
std::optional<std::string> plain_whole_number(std::string_view text);
// True for a decimal number with optional point, exponent and single underscores between digits,
// and for inf, infinity and nan in any letter case, each with an optional sign.
bool reads_as_number(std::string_view text);
// The business's own VAT numbers as stored: pieces between commas trimmed, empty ones dropped,
// upper-cased, joined by single commas.
std::string normalise_vat_list(std::string_view text);

// The business's own names as stored: pieces between semicolons or line breaks, blanks inside
// collapsed to one, trimmed, empty ones and repeats dropped, joined by "; ".
std::string normalise_own_names(std::string_view text);

// The fields of a settings form as posted. Text fields are raw (the save trims them); boxes are
// already decided (ticked: present and not empty).
struct SettingsForm {
  std::string pdf_storage_folder;
  bool use_pdf_id = false;
  std::string next_pdf_id;
  std::string ignore_vat_list;
  // Nothing when the form had no such field: the stored names stay as they are.
  std::optional<std::string> own_company_names;
  // Nothing when the form had no such field: the stored formats stay as they are.
  std::optional<std::string> number_format;
  std::optional<std::string> date_format;
  bool match_manual_only = false;
  // The seven numeric matching keys → their field text; a key that is missing counts as empty.
  std::map<std::string, std::string, std::less<>> match_values;
  bool debug_mode = false;
};

struct SaveOutcome {
  std::vector<std::string> errors;  // in the order of the steps; empty when everything was stored
  // Values stored that deserve a word (a next number at or below one already in use).
  std::vector<std::string> warnings;
};

// Saves the form step by step, each stored key committed at once so that a later failure never
// undoes an earlier key. Rejected fields become messages and keep their stored value: a storage
// folder that cannot be created, is a file, or cannot be written in; a next number that is no
// whole number or is below 1; a number or date format that is none of the stored forms. Number
// and date formats saved are put in force for the process at once (set_current_formats). Then
// writes or removes `debug_mode.flag` in `app_root`; when that fails it throws
// std::filesystem::filesystem_error (the keys already stored stay stored). A database failure
// throws SQLite::Exception. The session belongs to the calling thread.
SaveOutcome save_settings(Session& s, const SettingsForm& form, const std::filesystem::path& app_root);

// What the page shows: each key's stored text or default, the flags decided, the debug flag file.
struct SettingsView {
  std::string pdf_storage_folder;
  bool use_pdf_id = true;
  std::string next_pdf_id;
  std::string ignore_vat_list;
  std::string own_company_names;
  UserFormats formats;
  bool debug_mode = false;
  std::vector<std::pair<std::string, std::string>> match_values;  // all eight, in table order
  std::optional<std::int64_t> highest_pdf_number;                 // the highest number an invoice holds
};
SettingsView load_settings(Session& s, const std::filesystem::path& app_root);

// The number and date formats stored, a stored text that is none of the forms read as the default.
// Reads within the session; never commits.
UserFormats read_user_formats(Session& s);
// Puts the stored formats in force for the process (set_current_formats). A database without the
// settings table yet leaves the defaults in force. The session belongs to the calling thread.
void load_current_formats(Session& s);

// The form field a save message is about ("pdf_storage_folder", "next_pdf_id", a match key), so
// the page can show it next to the field; nothing for any other text.
std::optional<std::string> field_of_save_error(std::string_view message);

inline constexpr std::string_view kDebugFlagFile = "debug_mode.flag";

// Points at which the reset reports its progress (and at which a test may make it fail).
enum class ResetStage { kCopied, kTablesRecreated, kSettingsRestored, kTemplatesRestored };

struct ResetOutcome {
  bool ok = false;
  std::string error;  // why it failed; nothing was changed then
  std::size_t settings_kept = 0;
  std::size_t templates_kept = 0;
};

// Empties the database while keeping the preserved settings and the bank templates (new ids in
// their old order, new creation stamps). Runs as one transaction of the session and commits it:
// it either completes or, on any failure (an exception from `on_stage` included), rolls back and
// leaves the database as it was. Never throws.
ResetOutcome reset_database(Session& s, const std::function<void(ResetStage)>& on_stage = {});

}  // namespace fenra
