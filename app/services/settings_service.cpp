/*
 * Validates and stores the settings form, reads settings back with their defaults, and rebuilds
 * the database around the data it keeps. Posted text passes through the parsers and normalisers
 * before it reaches the store, while a refused field becomes a message that field_of_save_error
 * can trace back to its form field. The key table in the header drives the defaults, the loop over
 * the matching keys and the list of keys a reset keeps. Saving commits key by key; the reset holds
 * one transaction open to its end. The number and date formats also live in process-wide state,
 * set again when a save changes them.
 */
#include "app/services/settings_service.hpp"

#include <SQLiteCpp/Statement.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <system_error>
#include <vector>

#include "app/db/database.hpp"
#include "app/db/schema.hpp"
#include "app/models/app_setting.hpp"
#include "app/models/bank_template.hpp"
#include "app/util/log.hpp"
#include "app/util/text.hpp"

namespace fenra {

namespace fs = std::filesystem;

// match_setting_keys and preserved_setting_keys cut the table by position (rows 7 to 14, and the
// first 15), so a row added or moved without adjusting them would silently shift the ranges. These
// checks stop the build when the ends no longer fit.
static_assert(match_setting_keys().front().key == "match_amount_tolerance");
static_assert(match_setting_keys().back().key == "match_manual_only");
static_assert(preserved_setting_keys().back().key == "match_manual_only");

namespace {

// field_of_save_error recognises messages by these texts, so the code that builds a message and
// the look-up must keep sharing the constants. The folder and invalid-value texts are beginnings;
// the two ID texts are whole messages.
constexpr std::string_view kFolderError = "Could not create storage folder: ";
constexpr std::string_view kFolderUnusable = "Could not use storage folder: ";
constexpr std::string_view kNextIdError = "Next PDF ID must be a whole number.";
constexpr std::string_view kNextIdTooSmall = "Next PDF ID must be 1 or more.";
constexpr std::string_view kInvalidPrefix = "Invalid value for ";

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Reads digits with single underscores between them from `pos`; appends the digits to `out`.
// False when there is no digit at `pos` or an underscore is not followed by a digit.
bool read_digits(std::string_view t, std::size_t& pos, std::string* out = nullptr) {
  if (pos >= t.size() || !is_digit(t[pos])) {
    return false;
  }
  // Stops at the first character that does not continue the number and leaves `pos` there: for
  // "12_" that is the underscore, and the result is still true. Callers must therefore compare
  // `pos` with the end of the text.
  while (pos < t.size()) {
    if (is_digit(t[pos])) {
      if (out) {
        out->push_back(t[pos]);
      }
      ++pos;
    } else if (t[pos] == '_' && pos + 1 < t.size() && is_digit(t[pos + 1])) {
      ++pos;
    } else {
      break;
    }
  }
  return true;
}

bool equals_ignoring_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char c = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (c != lower[i]) {
      return false;
    }
  }
  return true;
}

std::string folder_error(const fs::path& folder, const std::error_code& ec) {
  return std::string(kFolderError) + ec.message() + ": " + folder.string();
}

// Whether the program may write in the folder: a file made and removed there proves it, whatever
// the permission bits say (a read-only drive, a folder of another user, a network share).
std::optional<std::string> write_probe_error(const fs::path& folder) {
  // The process id keeps two running programs from using the same probe name, and O_EXCL refuses a
  // file that is already there rather than opening it.
  const fs::path probe = folder / (".fenra_write_test_" + std::to_string(::getpid()));
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::string(kFolderUnusable) + std::strerror(errno) + ": " + folder.string();
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return std::nullopt;
}

// Creates the storage folder when needed; the error text when it is not a usable folder.
std::optional<std::string> ensure_folder(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) {
    return write_probe_error(folder);
  }
  if (fs::exists(folder, ec)) {
    return std::string(kFolderUnusable) + "it is a file, not a folder: " + folder.string();
  }
  fs::create_directories(folder, ec);
  if (ec) {
    return folder_error(folder, ec);
  }
  if (!fs::is_directory(folder, ec)) {
    return folder_error(folder, ec ? ec : std::make_error_code(std::errc::not_a_directory));
  }
  return write_probe_error(folder);
}

std::optional<std::int64_t> highest_pdf_number(Session& s) {
  SQLite::Statement st(s.read(), "SELECT MAX(pdf_number) FROM invoices");
  // MAX gives one row even for an empty table, holding NULL, so the null check is what tells "no
  // numbers yet" from a real maximum.
  if (!st.executeStep() || st.getColumn(0).isNull()) {
    return std::nullopt;
  }
  return st.getColumn(0).getInt64();
}

void write_debug_flag(const fs::path& app_root, bool on) {
  const fs::path flag = app_root / kDebugFlagFile;
  if (!on) {
    std::error_code ec;
    fs::remove(flag, ec);  // a missing file is no error
    if (ec) {
      throw fs::filesystem_error("Could not remove the debug flag file", flag, ec);
    }
    return;
  }
  std::ofstream out(flag, std::ios::binary | std::ios::trunc);
  if (out) {
    out << '1';
  }
  // Closing flushes the buffer, and a failed flush shows in the stream state, so the check after
  // it also catches a disk that fills up late.
  if (out) {
    out.close();
  }
  if (!out) {
    const std::error_code ec(errno ? errno : EIO, std::generic_category());
    throw fs::filesystem_error("Could not write the debug flag file", flag, ec);
  }
}

}  // namespace

std::optional<std::string> setting_default(std::string_view key) {
  for (const auto& k : kSettingKeys) {
    if (k.key == key) {
      return k.default_value ? std::optional<std::string>(*k.default_value) : std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<std::string> read_setting(Session& s, std::string_view key) {
  return AppSetting::get(s, std::string(key), setting_default(key));
}

std::optional<std::string> plain_whole_number(std::string_view t) {
  std::size_t pos = 0;
  bool negative = false;
  if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) {
    negative = t[pos++] == '-';
  }
  std::string digits;
  if (!read_digits(t, pos, &digits) || pos != t.size()) {
    return std::nullopt;
  }
  const auto first = digits.find_first_not_of('0');
  // For "+0_07" the digits are "007", the first non-zero one is at index 2, and "7" remains.
  // Nothing but zeros gives npos, hence "0", and the sign test below turns "-0" into "0" as well.
  digits = first == std::string::npos ? "0" : digits.substr(first);
  const std::string plain = (negative && digits != "0" ? "-" : "") + digits;
  std::int64_t value = 0;
  // The parsed value itself is not used; the call proves that the number fits 64 bits.
  // "9223372036854775808" is refused here, so save_settings can call stoll on the result without a
  // range error.
  const auto [end, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), value);
  if (ec != std::errc() || end != plain.data() + plain.size()) {
    return std::nullopt;
  }
  return plain;
}

bool reads_as_number(std::string_view t) {
  std::size_t pos = 0;
  if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) {
    ++pos;
  }
  const std::string_view rest = t.substr(pos);
  if (equals_ignoring_case(rest, "inf") || equals_ignoring_case(rest, "infinity") ||
      equals_ignoring_case(rest, "nan")) {
    return true;
  }
  // Either side of the point may lack digits, but not both: "5." and ".5" pass, "." does not. A
  // failed read_digits leaves `pos` unmoved, so the final end check still looks at the right
  // place.
  const bool whole = read_digits(t, pos);
  bool fraction = false;
  if (pos < t.size() && t[pos] == '.') {
    ++pos;
    fraction = read_digits(t, pos);
  }
  if (!whole && !fraction) {
    return false;
  }
  if (pos < t.size() && (t[pos] == 'e' || t[pos] == 'E')) {
    ++pos;
    if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) {
      ++pos;
    }
    if (!read_digits(t, pos)) {
      return false;
    }
  }
  return pos == t.size();
}

std::string normalise_vat_list(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  // The <= lets the loop visit the empty piece after a trailing comma, and it ends once `start` is
  // past the text: "gb1,,de2," gives four pieces, two of them empty, and becomes "GB1,DE2".
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) {
      comma = text.size();
    }
    const std::string piece = to_upper(trim(text.substr(start, comma - start)));
    if (!piece.empty()) {
      if (!out.empty()) {
        out += ',';
      }
      out += piece;
    }
    start = comma + 1;
  }
  return out;
}

std::string normalise_own_names(std::string_view text) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t cut = text.find_first_of(";\n", start);
    if (cut == std::string_view::npos) {
      cut = text.size();
    }
    std::string piece;
    bool blank = false;
    for (char32_t c : to_code_points(trim(text.substr(start, cut - start)))) {
      // A run of blanks or control characters is only remembered here and written as one space
      // before the next visible character, so a name cannot end in one: "Acme\t Ltd" becomes "Acme
      // Ltd". The carriage return of a Windows line break disappears the same way.
      if (is_space(c) || c < 0x20) {
        blank = true;
        continue;
      }
      if (blank && !piece.empty()) {
        piece += ' ';
      }
      blank = false;
      piece += to_utf8(std::u32string(1, c));
    }
    if (!piece.empty() && std::find(names.begin(), names.end(), piece) == names.end()) {
      names.push_back(std::move(piece));
    }
    start = cut + 1;
  }
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) {
      out += "; ";
    }
    out += name;
  }
  return out;
}

// A rejected field does not stop the save: later steps still run and add their own messages. Empty
// input differs by field: an empty folder, next number, format or match value leaves the stored
// one alone, while an empty VAT list or a posted but empty names field overwrites it with empty
// text.
SaveOutcome save_settings(Session& s, const SettingsForm& form, const fs::path& app_root) {
  SaveOutcome outcome;

  const std::string folder = trim(form.pdf_storage_folder);
  if (!folder.empty()) {
    if (auto error = ensure_folder(fs::path(folder))) {
      outcome.errors.push_back(*error);
    } else {
      AppSetting::set(s, "pdf_storage_folder", folder);
    }
  }

  AppSetting::set(s, "use_pdf_id", form.use_pdf_id ? "true" : "false");

  const std::string next_id = trim(form.next_pdf_id);
  if (!next_id.empty()) {
    if (auto plain = plain_whole_number(next_id)) {
      const std::int64_t next = std::stoll(*plain);
      if (next < 1) {
        outcome.errors.emplace_back(kNextIdTooSmall);
      } else {
        const auto highest = highest_pdf_number(s);
        AppSetting::set(s, "next_pdf_id", *plain);
        // This is a warning and not an error, as the number is already stored: with 12 as the
        // highest, 12 or 5 warns and 13 does not. Without a numbered invoice there is nothing to
        // compare.
        if (highest && next <= *highest) {
          outcome.warnings.push_back(
              "Next PDF ID " + *plain + " is at or below numbers already in use (the highest is " +
              std::to_string(*highest) +
              "). Uploads will skip every number in use; no invoice or PDF is ever overwritten.");
        }
      }
    } else {
      outcome.errors.emplace_back(kNextIdError);
    }
  }

  AppSetting::set(s, "ignore_vat_list", normalise_vat_list(trim(form.ignore_vat_list)));
  if (form.own_company_names) {
    AppSetting::set(s, "own_company_names", normalise_own_names(*form.own_company_names));
  }

  // A format is one of a few words; anything else is refused and the stored one stays.
  bool formats_changed = false;
  const auto save_format = [&](std::string_view key, const std::optional<std::string>& field, bool known) {
    const std::string value = field ? trim(*field) : std::string();
    if (value.empty()) return;
    if (known) {
      AppSetting::set(s, std::string(key), value);
      formats_changed = true;
    } else {
      outcome.errors.push_back(std::string(kInvalidPrefix) + std::string(key) + ": " + value);
    }
  };
  save_format(kNumberFormatKey, form.number_format,
              form.number_format && number_format_from(trim(*form.number_format)).has_value());
  save_format(kDateFormatKey, form.date_format,
              form.date_format && date_format_from(trim(*form.date_format)).has_value());
  // Read back from the store rather than taken from the form, because the form may have changed
  // just one of the two formats and both are put in force together.
  if (formats_changed) set_current_formats(read_user_formats(s));

  AppSetting::set(s, "match_manual_only", form.match_manual_only ? "true" : "false");

  for (const auto& setting : match_setting_keys()) {
    if (setting.key == "match_manual_only") {
      continue;
    }
    const auto field = form.match_values.find(setting.key);
    const std::string value = field == form.match_values.end() ? std::string() : trim(field->second);
    if (value.empty()) {
      continue;
    }
    if (reads_as_number(value)) {
      AppSetting::set(s, std::string(setting.key), value);
    } else {
      outcome.errors.push_back(std::string(kInvalidPrefix) + std::string(setting.key) + ": " + value);
    }
  }

  write_debug_flag(app_root, form.debug_mode);
  return outcome;
}

SettingsView load_settings(Session& s, const fs::path& app_root) {
  SettingsView view;
  view.pdf_storage_folder = read_setting(s, "pdf_storage_folder").value_or("");
  view.use_pdf_id = setting_flag_on(read_setting(s, "use_pdf_id"));
  view.next_pdf_id = read_setting(s, "next_pdf_id").value_or("");
  view.ignore_vat_list = read_setting(s, "ignore_vat_list").value_or("");
  view.own_company_names = read_setting(s, "own_company_names").value_or("");
  view.formats = read_user_formats(s);
  std::error_code ec;
  // With the error code passed in, a flag file that cannot be checked counts as off instead of
  // throwing.
  view.debug_mode = fs::exists(app_root / kDebugFlagFile, ec);
  for (const auto& setting : match_setting_keys()) {
    view.match_values.emplace_back(std::string(setting.key), read_setting(s, setting.key).value_or(""));
  }
  view.highest_pdf_number = highest_pdf_number(s);
  return view;
}

UserFormats read_user_formats(Session& s) {
  UserFormats formats;
  if (auto n = number_format_from(read_setting(s, kNumberFormatKey).value_or(""))) formats.number = *n;
  if (auto d = date_format_from(read_setting(s, kDateFormatKey).value_or(""))) formats.date = *d;
  return formats;
}

void load_current_formats(Session& s) {
  try {
    set_current_formats(read_user_formats(s));
  } catch (const SQLite::Exception& e) {
    logger("settings")->warn("The number and date formats could not be read; the defaults are in force: {}", e.what());
    set_current_formats(UserFormats{});
  }
}

std::optional<std::string> field_of_save_error(std::string_view message) {
  if (message.starts_with(kFolderError) || message.starts_with(kFolderUnusable)) {
    return "pdf_storage_folder";
  }
  if (message == kNextIdError || message == kNextIdTooSmall) {
    return "next_pdf_id";
  }
  if (message.starts_with(kInvalidPrefix)) {
    const std::string_view rest = message.substr(kInvalidPrefix.size());
    for (const auto& setting : kSettingKeys) {
      // The ": " after the key must match too, so a key that merely begins with another key's name
      // is not mistaken for it. "Invalid value for match_date_window: abc" leaves
      // "match_date_window: abc" and gives match_date_window.
      if (rest.starts_with(setting.key) && rest.substr(setting.key.size()).starts_with(": ")) {
        return std::string(setting.key);
      }
    }
  }
  return std::nullopt;
}

ResetOutcome reset_database(Session& s, const std::function<void(ResetStage)>& on_stage) {
  ResetOutcome outcome;
  const auto stage = [&on_stage](ResetStage st) {
    if (on_stage) {
      on_stage(st);
    }
  };
  try {
    // One write transaction from the first read to the commit: the copies cannot miss a change
    // made meanwhile, and a failure anywhere rolls the drop back instead of losing the data.
    SQLite::Database& conn = s.write();

    std::vector<std::pair<std::string, std::string>> kept;
    for (const auto& setting : preserved_setting_keys()) {
      const std::string key(setting.key);
      // Read without the table default, so a key that has no stored value is not written back and
      // goes on following the default.
      if (auto value = AppSetting::get(s, key)) {
        kept.emplace_back(key, *value);
      }
    }
    std::vector<BankTemplate> templates = bank_templates::all(s);
    stage(ResetStage::kCopied);

    // From here on `kept` and `templates` are the source for the restore; the old rows come back
    // only through a rollback.
    drop_all_tables(conn);
    create_missing_tables(conn);
    stage(ResetStage::kTablesRecreated);

    for (const auto& [key, value] : kept) {
      // The settings save commits with each set; the restore uses put, as a commit before the end
      // would leave nothing to roll back to.
      AppSetting::put(s, key, value);
    }
    stage(ResetStage::kSettingsRestored);

    for (auto& t : templates) {
      t.id = 0;
      t.created_at.clear();
      bank_templates::insert(s, t);
    }
    stage(ResetStage::kTemplatesRestored);

    s.commit();
    outcome.ok = true;
    outcome.settings_kept = kept.size();
    outcome.templates_kept = templates.size();
    logger("settings")->info("Database reset: {} settings and {} bank templates kept", kept.size(), templates.size());
  } catch (const std::exception& e) {
    s.rollback();
    // Drops whatever was filled in before the exception, so a failed outcome carries zero counts
    // and the error text.
    outcome = ResetOutcome{};
    outcome.error = e.what();
    logger("settings")->error("Database reset failed, nothing was changed: {}", e.what());
  }
  return outcome;
}

}  // namespace fenra
