#include "app/services/bank/bank_importer.hpp"

#include <SQLiteCpp/Database.h>
#include <sqlite3.h>

#include <algorithm>
#include <stdexcept>

#include "app/db/database.hpp"
#include "app/models/app_setting.hpp"
#include "app/models/bank_template.hpp"
#include "app/models/bank_transaction.hpp"
#include "app/services/temp_upload.hpp"
#include "app/formats/encoding.hpp"
#include "app/util/log.hpp"
#include "app/util/text.hpp"

namespace fenra {

namespace fs = std::filesystem;

const std::array<ColumnAlias, 19> COLUMN_ALIASES = {{
    {"value date", "value_date"},  {"date", "transaction_date"},
    {"reason", "reason"},          {"movement", "movement_type"},
    {"amount", "amount"},          {"currency", "currency"},
    {"available", "available"},    {"comments", "comments"},
    {"fecha valor", "value_date"}, {"fecha", "transaction_date"},
    {"f. valor", "value_date"},    {"f. operaci\xC3\xB3n", "transaction_date"},
    {"concepto", "reason"},        {"movimiento", "movement_type"},
    {"importe", "amount"},         {"divisa", "currency"},
    {"disponible", "available"},   {"comentarios", "comments"},
    {"observaciones", "comments"},
}};

namespace {

std::shared_ptr<spdlog::logger> log() {
  return logger("bank_importer");
}

constexpr std::size_t kShownErrors = 5;
constexpr const char* kNoHeaders =
    "Could not detect column headers. Try selecting a bank template or create one in Settings.";

bool is_nan_text(std::string_view s) {
  return s.size() == 3 && (s[0] | 0x20) == 'n' && (s[1] | 0x20) == 'a' && (s[2] | 0x20) == 'n';
}

void remove_all(std::string& s, std::string_view what) {
  std::size_t out = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (s.compare(i, what.size(), what) == 0) {
      i += what.size();
    } else {
      s[out++] = s[i++];
    }
  }
  s.resize(out);
}

bool digit(char c) {
  return c >= '0' && c <= '9';
}

// ---- dates ----

enum class Order : std::uint8_t { dmy, mdy, ymd };

struct DateForm {
  char separator;
  Order order;
  int year_digits;
};

// Tried in this order; the first that gives a real day wins, so a day-first reading is preferred.
constexpr DateForm kDateForms[] = {
    {'/', Order::dmy, 4}, {'/', Order::mdy, 4}, {'-', Order::ymd, 4}, {'-', Order::dmy, 4},
    {'/', Order::dmy, 2}, {'/', Order::mdy, 2}, {'/', Order::ymd, 4},
};

std::optional<Date> read_form(std::string_view text, const DateForm& form) {
  std::string_view parts[3];
  std::size_t start = 0;
  for (int k = 0; k < 3; ++k) {
    const std::size_t end = k < 2 ? text.find(form.separator, start) : text.size();
    if (end == std::string_view::npos) {
      return std::nullopt;
    }
    parts[k] = text.substr(start, end - start);
    start = end + 1;
  }
  int values[3];
  for (int k = 0; k < 3; ++k) {
    const bool year = (form.order == Order::ymd) ? k == 0 : k == 2;
    const std::size_t len = parts[k].size();
    if (year ? len != static_cast<std::size_t>(form.year_digits) : (len < 1 || len > 2)) {
      return std::nullopt;
    }
    int v = 0;
    for (char c : parts[k]) {
      if (!digit(c)) {
        return std::nullopt;
      }
      v = v * 10 + (c - '0');
    }
    values[k] = v;
  }
  int y, m, d;
  switch (form.order) {
    case Order::dmy:
      d = values[0], m = values[1], y = values[2];
      break;
    case Order::mdy:
      m = values[0], d = values[1], y = values[2];
      break;
    default:
      y = values[0], m = values[1], d = values[2];
      break;
  }
  if (form.year_digits == 2) {
    y += y <= 68 ? 2000 : 1900;
  }
  return Date::from_ymd(y, m, d);
}

std::optional<Date> parse_date_text(const std::string& original) {
  std::string text = trim(original);
  if (text.empty() || is_nan_text(text)) {
    return std::nullopt;
  }
  // A date followed by a time of day: keep the date.
  if (const std::size_t blank = text.find(' '); blank != std::string::npos) {
    if (text.find(':', blank + 1) != std::string::npos) {
      text.resize(blank);
    }
  }
  for (const DateForm& form : kDateForms) {
    if (auto d = read_form(text, form)) {
      return d;
    }
  }
  log()->warn("Bank importer: could not parse date '{}'", original);
  return std::nullopt;
}

// ---- fields of a line ----

enum Field : std::uint8_t {
  kValueDate,
  kTransactionDate,
  kReason,
  kMovementType,
  kAmount,
  kCurrency,
  kAvailable,
  kComments,
  kFieldCount,
};

std::optional<Field> field_id(std::string_view name) {
  static constexpr std::pair<std::string_view, Field> kNames[] = {
      {"value_date", kValueDate}, {"transaction_date", kTransactionDate},
      {"reason", kReason},        {"movement_type", kMovementType},
      {"amount", kAmount},        {"currency", kCurrency},
      {"available", kAvailable},  {"comments", kComments},
  };
  for (const auto& [n, f] : kNames) {
    if (n == name) {
      return f;
    }
  }
  return std::nullopt;  // a name no movement field has: read nowhere
}

std::optional<std::string> trimmed_text(const RawCell* cell) {
  if (cell == nullptr || !*cell) {
    return std::nullopt;
  }
  std::string t = trim(**cell);
  if (t.empty()) {
    return std::nullopt;
  }
  return t;
}

bool has_more_than_cents(const Decimal& d) {
  if (d.exponent() >= -2) {
    return false;
  }
  const auto extra = static_cast<std::size_t>(-d.exponent() - 2);
  const std::string& digits = d.coefficient();
  for (std::size_t k = 0; k < extra && k < digits.size(); ++k) {
    if (digits[digits.size() - 1 - k] != '0') {
      return true;
    }
  }
  return false;
}

// The whole statement is one transaction: with the default page cache a long statement spills
// its changed pages to the log and reads them back for every index it updates. The pooled
// connection gets its own size back afterwards.
class LargerPageCache {
 public:
  explicit LargerPageCache(SQLite::Database& db) : db_(db), pages_(db.execAndGet("PRAGMA cache_size").getInt64()) {
    db_.exec("PRAGMA cache_size = -65536");  // 64 MiB
  }
  ~LargerPageCache() {
    try {
      db_.exec("PRAGMA cache_size = " + std::to_string(pages_));
    } catch (const std::exception&) {
      // Nothing depends on the cache's size.
    }
  }
  LargerPageCache(const LargerPageCache&) = delete;
  LargerPageCache& operator=(const LargerPageCache&) = delete;

 private:
  SQLite::Database& db_;
  std::int64_t pages_;
};

// One statement being imported: the column map, the prepared statements and the counters.
class StatementImport {
 public:
  StatementImport(Session& session, BankImportStats& stats, std::string statement_name)
      : session_(session),
        stats_(stats),
        statement_name_(std::move(statement_name)),
        cache_(session.write()),
        batch_(session) {}

  void use_template(const ColumnMap& map, std::int64_t header_row) {
    set_map(map);
    header_ = header_row;
    template_mode_ = true;
  }

  // False when the import must stop (the database dropped the transaction).
  bool row(std::uint32_t index, std::span<const RawCell> cells) {
    rows_ = static_cast<std::int64_t>(index) + 1;
    if (!template_mode_ && !header_) {
      if (is_header_row(cells)) {
        header_ = index;
        set_map(_map_columns(cells));
      }
      return true;
    }
    if (static_cast<std::int64_t>(index) <= *header_) {
      return true;
    }
    const std::int64_t n = *header_ + 2 + (static_cast<std::int64_t>(index) - *header_ - 1);
    try {
      line(cells, n);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      stats_.errors.push_back("Row " + std::to_string(n) + ": " + e.what());
      log()->error("Bank import row error: {}", e.what());
      // A failure that made SQLite roll the whole transaction back must end the import: the
      // lines after it would otherwise be committed one by one.
      if (sqlite3_get_autocommit(session_.write().getHandle()) != 0) {
        aborted_ = std::string(e.what());
        return false;
      }
    }
    return true;
  }

  std::optional<std::int64_t> header() const { return header_; }
  std::int64_t rows() const { return rows_; }
  const std::optional<std::string>& aborted() const { return aborted_; }

 private:
  void set_map(const ColumnMap& map) {
    entries_.clear();
    for (const auto& [column, name] : map) {
      if (auto f = field_id(name)) {
        entries_.emplace_back(column, *f);
      }
    }
  }

  void line(std::span<const RawCell> cells, std::int64_t n) {
    std::array<const RawCell*, kFieldCount> at{};
    for (const auto& [column, f] : entries_) {
      // The later entry wins when a template maps two columns to one field.
      at[f] = column >= 0 && static_cast<std::size_t>(column) < cells.size() ? &cells[column] : nullptr;
    }
    const std::optional<Decimal> amount = at[kAmount] ? _parse_amount(*at[kAmount]) : std::nullopt;
    if (!amount) {
      return;  // blank lines, balances and footers
    }
    if (has_more_than_cents(*amount)) {
      log()->warn("Bank importer: amount '{}' in row {} rounded to cents", amount->to_string(), n);
    }
    BankTransaction t;
    t.original_amount = amount->to_money();
    t.amount = t.original_amount->abs();
    t.value_date = at[kValueDate] ? _parse_date(*at[kValueDate]) : std::nullopt;
    t.transaction_date = at[kTransactionDate] ? _parse_date(*at[kTransactionDate]) : std::nullopt;
    t.reason = trimmed_text(at[kReason]);
    t.movement_type = trimmed_text(at[kMovementType]);
    t.comments = trimmed_text(at[kComments]);
    t.currency = trimmed_text(at[kCurrency]).value_or("EUR");
    t.import_batch = statement_name_;
    t.source_row = n;
    if (batch_.has_duplicate(t.value_date, t.original_amount, t.reason)) {
      ++stats_.skipped;
      return;
    }
    batch_.insert(t);
    ++stats_.created;
  }

  Session& session_;
  BankImportStats& stats_;
  std::string statement_name_;
  LargerPageCache cache_;
  bank_transactions::ImportBatch batch_;
  std::vector<std::pair<std::int64_t, Field>> entries_;
  std::optional<std::int64_t> header_;
  bool template_mode_ = false;
  std::int64_t rows_ = 0;
  std::optional<std::string> aborted_;
};

std::string two_digits(int v) {
  return (v < 10 ? "0" : "") + std::to_string(v);
}

}  // namespace

const ReadLimits& bank_read_limits() {
  static const ReadLimits limits = [] {
    ReadLimits l;
    l.max_cell_text_bytes = 1 << 20;
    return l;
  }();
  return limits;
}

SheetResult<std::uint32_t> read_statement_rows(const fs::path& path, const RawRowSink& sink) {
  return read_raw_rows(path.string(), sink, bank_read_limits(), CsvDialect::detect);
}

SheetResult<RawTable> _read_raw(const fs::path& path) {
  return read_raw_table(path.string(), bank_read_limits(), CsvDialect::detect);
}

std::string _normalise_header(const RawCell& cell) {
  if (!cell) {
    return {};
  }
  std::string text = to_lower(trim(*cell));
  while (!text.empty() && (text.back() == '.' || text.back() == ':')) {
    text.pop_back();
  }
  return text;
}

std::optional<std::string_view> field_of_heading(const RawCell& cell) {
  if (!cell) {
    return std::nullopt;
  }
  // No known heading is longer than this however it is padded; long cells need no case folding.
  std::string_view text = trim_view(*cell);
  while (!text.empty() && (text.back() == '.' || text.back() == ':')) {
    text.remove_suffix(1);
  }
  if (text.empty() || text.size() > 64) {
    return std::nullopt;
  }
  const std::string heading = _normalise_header(*cell);
  for (const ColumnAlias& alias : COLUMN_ALIASES) {
    if (alias.heading == heading) {
      return alias.field;
    }
  }
  return std::nullopt;
}

bool is_header_row(std::span<const RawCell> cells) {
  std::vector<std::string_view> fields;
  for (const RawCell& cell : cells) {
    if (auto f = field_of_heading(cell); f && std::find(fields.begin(), fields.end(), *f) == fields.end()) {
      fields.push_back(*f);
    }
  }
  return fields.size() >= 3 && std::find(fields.begin(), fields.end(), "amount") != fields.end();
}

std::optional<std::size_t> _detect_header_row(const RawTable& table) {
  for (std::size_t r = 0; r < table.size(); ++r) {
    if (is_header_row(table[r])) {
      return r;
    }
  }
  return std::nullopt;
}

ColumnMap _map_columns(std::span<const RawCell> header) {
  ColumnMap map;
  for (std::size_t c = 0; c < header.size(); ++c) {
    const auto f = field_of_heading(header[c]);
    if (!f) {
      continue;
    }
    const bool taken = std::any_of(map.begin(), map.end(), [&](const auto& e) { return e.second == *f; });
    if (!taken) {
      map.emplace_back(static_cast<std::int64_t>(c), std::string(*f));
    }
  }
  return map;
}

std::optional<Date> _parse_date(const RawCell& cell) {
  if (!cell) {
    return std::nullopt;
  }
  return parse_date_text(*cell);
}

std::optional<Date> _parse_date(const Cell& cell) {
  switch (cell.kind()) {
    case CellKind::missing:
      return std::nullopt;
    case CellKind::date:
    case CellKind::date_time:
      return cell.date();
    default:
      return parse_date_text(cell.to_text());
  }
}

std::optional<Decimal> _parse_amount(const RawCell& cell) {
  if (!cell) {
    return std::nullopt;
  }
  std::string text = trim(*cell);
  remove_all(text, "\xE2\x82\xAC");  // €
  remove_all(text, "EUR");
  remove_all(text, " ");
  if (text.empty() || is_nan_text(text)) {
    return std::nullopt;
  }
  const std::size_t n = text.size();
  const bool decimal_comma =
      text.find(',') != std::string::npos && n >= 3 && text[n - 3] == ',' && digit(text[n - 2]) && digit(text[n - 1]);
  if (decimal_comma) {
    remove_all(text, ".");
    std::replace(text.begin(), text.end(), ',', '.');
  } else {
    remove_all(text, ",");
  }
  if (auto d = Decimal::parse(text)) {
    return d;
  }
  log()->warn("Bank importer: could not parse amount '{}'", *cell);
  return std::nullopt;
}

std::optional<ColumnMap> template_column_map(const BankTemplate& tmpl, std::string& error) {
  const auto parsed = nlohmann::ordered_json::parse(tmpl.column_mapping, nullptr, false);
  if (parsed.is_discarded()) {
    error = "its column mapping is not valid JSON";
    return std::nullopt;
  }
  if (!parsed.is_object()) {
    error = "its column mapping is not a JSON object";
    return std::nullopt;
  }
  ColumnMap map;
  for (const auto& [key, value] : parsed.items()) {
    std::string_view digits = key;
    const bool negative = !digits.empty() && digits[0] == '-';
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
      digits.remove_prefix(1);
    }
    if (digits.empty() || digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), digit)) {
      error = "the key \"" + key + "\" of its column mapping is not a column number";
      return std::nullopt;
    }
    std::int64_t column = 0;
    for (char c : digits) {
      column = column * 10 + (c - '0');
    }
    if (value.is_string() && !value.get<std::string>().empty()) {
      map.emplace_back(negative ? -column : column, value.get<std::string>());
    }
  }
  return map;
}

std::optional<fs::path> _archive_to_folder(const fs::path& filepath, const std::string& statement_name,
                                           const std::optional<fs::path>& storage_folder) {
  std::error_code ec;
  if (!storage_folder || storage_folder->empty() || !fs::is_directory(*storage_folder, ec)) {
    return std::nullopt;
  }
  const Date today = Date::today_local();
  const fs::path folder = *storage_folder / std::to_string(today.year()) / two_digits(today.month());
  fs::create_directories(folder);
  std::string name = upload_base_name(statement_name);
  const bool prefixed = name.size() >= 5 && (name[0] | 0x20) == 'b' && (name[1] | 0x20) == 'a' &&
                        (name[2] | 0x20) == 'n' && (name[3] | 0x20) == 'k' && name[4] == '_';
  if (!prefixed) {
    name = "bank_" + name;
  }
  const fs::path target = folder / name;
  // Copied beside the target first, so that a reader of the archive never sees half a file.
  TempUpload partial = TempUpload::create(folder, ".bank_archive_", ".part");
  fs::copy_file(filepath, partial.path(), fs::copy_options::overwrite_existing);
  fs::last_write_time(partial.path(), fs::last_write_time(filepath));
  // The upload was private to the program; the archived statement is an ordinary file of the user's.
  fs::permissions(partial.path(),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  fs::rename(partial.path(), target);
  log()->info("Bank file archived to: {}", target.string());
  return target;
}

BankImportStats import_bank_file(Session& session, const fs::path& filepath,
                                 const std::optional<fs::path>& storage_folder, std::optional<std::int64_t> template_id,
                                 const std::string& statement_name) {
  BankImportStats stats;
  std::optional<ColumnMap> template_map;
  std::int64_t header_row = 0;
  if (template_id && *template_id != 0) {
    const auto tmpl = bank_templates::get(session, *template_id);
    if (!tmpl) {
      stats.errors.push_back("Bank template #" + std::to_string(*template_id) + " not found.");
      return stats;
    }
    std::string why;
    template_map = template_column_map(*tmpl, why);
    if (!template_map) {
      stats.failure = "Bank template \"" + tmpl->name + "\" cannot be used: " + why + ".";
      return stats;
    }
    const bool has_amount =
        std::any_of(template_map->begin(), template_map->end(), [](const auto& e) { return e.second == "amount"; });
    if (!has_amount) {
      stats.errors.push_back("Template has no Amount column mapped.");
      return stats;
    }
    header_row = tmpl->header_row.value_or(0);
  }

  StatementImport import(session, stats, statement_name);
  if (template_map) {
    import.use_template(*template_map, header_row);
  }
  const auto read = read_statement_rows(
      filepath, [&import](std::uint32_t index, std::span<const RawCell> cells) { return import.row(index, cells); });

  auto give_up = [&](std::string message) {
    session.rollback();
    stats = BankImportStats{};
    stats.errors.push_back(std::move(message));
    return stats;
  };
  if (import.aborted()) {
    return give_up("DB commit failed: " + *import.aborted());
  }
  if (!read) {
    return give_up("Could not read file: " + read.error().message);
  }
  if (!import.header()) {
    return give_up(kNoHeaders);
  }
  if (template_map && import.rows() <= header_row) {
    return give_up("The template's heading row (row " + std::to_string(header_row + 1) +
                   ") lies beyond the end of the statement, which has " + std::to_string(import.rows()) + " rows.");
  }

  try {
    session.commit();
  } catch (const std::exception& e) {
    // Nothing was stored, so nothing is reported as imported either.
    return give_up(std::string("DB commit failed: ") + e.what());
  }
  if (storage_folder) {
    try {
      if (auto copy = _archive_to_folder(filepath, statement_name, storage_folder)) {
        stats.archived_to = copy->string();
      }
    } catch (const std::exception& e) {
      stats.failure = std::string("The statement was imported but could not be archived: ") + e.what();
    }
  }
  return stats;
}

nlohmann::ordered_json _handle_single_bank_upload(Session& session, const fs::path& upload_folder,
                                                  const UploadedFile& file, std::optional<std::int64_t> template_id) {
  nlohmann::ordered_json result;
  result["filename"] = to_valid_utf8(file.filename);
  result["type"] = "bank";
  auto fail = [&result](const std::string& reason) {
    log()->error("Bank upload error: {}", reason);
    result["status"] = "error";
    result["message"] = to_valid_utf8(reason);
  };
  try {
    TempUpload temp = TempUpload::create(upload_folder, "temp_bank_", upload_extension(file.filename));
    file.save(temp.path());
    std::optional<fs::path> storage;
    if (auto folder = AppSetting::get(session, "pdf_storage_folder"); folder && !folder->empty()) {
      storage = fs::path(*folder);
    }
    const BankImportStats stats =
        import_bank_file(session, temp.path(), storage, template_id, to_valid_utf8(upload_base_name(file.filename)));
    if (stats.failure) {
      fail(*stats.failure);
      return result;
    }
    result["status"] = stats.errors.empty() ? "ok" : "warning";
    result["created"] = stats.created;
    result["skipped"] = stats.skipped;
    nlohmann::ordered_json errors = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < stats.errors.size() && i < kShownErrors; ++i) {
      errors.push_back(to_valid_utf8(stats.errors[i]));
    }
    result["errors"] = errors;
    result["message"] = std::to_string(stats.created) + " transactions imported, " + std::to_string(stats.skipped) +
                        " duplicates skipped.";
    if (stats.archived_to) {
      result["archived_to"] = to_valid_utf8(*stats.archived_to);
    }
  } catch (const std::exception& e) {
    session.rollback();
    fail(e.what());
  }
  return result;
}

}  // namespace fenra
