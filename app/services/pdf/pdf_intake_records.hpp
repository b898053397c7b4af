#pragma once
// The invoice records that PDF intake writes, shared by the intake of uploads, the reading of an
// invoice again and the start-up check after a crash: the PDF number counter, the duplicate check,
// the record an upload gets before its file is stored, and the fields and notes a reading writes.
// Internal to the PDF services.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/date.hpp"
#include "app/models/extraction_notes.hpp"
#include "app/models/invoice.hpp"
#include "app/services/pdf/pdf_intake.hpp"

namespace spdlog {
class logger;
}

namespace fenra {

class Session;

namespace pdf_intake {

std::shared_ptr<spdlog::logger> intake_log();

// A searchable copy of a scan is written beside it under this suffix and renamed over it whole.
inline constexpr std::string_view kOcrTmpSuffix = ".ocr_tmp";

// Keys of an invoice's extraction notes.
inline constexpr const char* kNotReadKey = "not_read";
inline constexpr const char* kMissingKey = "file_missing";
inline constexpr const char* kDuplicateKey = "duplicate_of";
inline constexpr const char* kDigestKey = "content_sha256";

inline constexpr std::string_view kInterruptedReason = "Its intake was interrupted before the PDF was read.";
inline constexpr std::string_view kCouldNotRead = "Could not read the PDF: ";

// The fields a reading looks for, in the order the review list names them.
inline constexpr const char* kFiveFields[] = {"company_name", "total_amount", "vat_number", "invoice_date",
                                              "invoice_number"};

void remove_quietly(const std::filesystem::path& p);

// The number of a stored name "<number>_<rest>"; nothing for a name without one. Logs nothing.
std::optional<std::int64_t> parse_number_prefix(const std::string& name);

// The next PDF number setting; throws when it is missing or not a whole number.
std::int64_t read_counter(Session& s);
bool number_in_use(Session& s, std::int64_t n);
// The first number from `from` on (never below 1) that no invoice holds and `refused` lets pass.
std::int64_t first_free_number(Session& s, std::int64_t from, const std::function<bool(std::int64_t)>& refused = {});
// Moves the counter past a number given out, in either numbering mode, and never back; no commit.
void move_counter_past(Session& s, std::int64_t counter, std::int64_t given);

// The earlier invoice that this one seems to repeat (same content, else same VAT number, number
// and total); nothing when there is none.
std::optional<DuplicateRef> find_duplicate(Session& s, std::int64_t self, const std::string& digest,
                                           const Invoice* fields);
nlohmann::ordered_json duplicate_json(const DuplicateRef& d);

// The record an upload gets before its file is stored, flagged not read for `reason`.
Invoice placeholder_invoice(std::int64_t number, const std::string& stored_name,
                            const std::filesystem::path& stored_path, const std::string& digest,
                            const std::optional<DuplicateRef>& duplicate, std::string_view reason = kInterruptedReason);

// Writes one entry of an invoice's notes (readable ones only) and the record; no commit.
void set_note(Session& s, Invoice& inv, const char* key, const nlohmann::ordered_json& value);

// Which fields a reading may write: every one on a first reading; on a later one, none that the
// user has corrected.
using MayWrite = std::function<bool(std::string_view field)>;

// Writes the fields one reading found (exact sources first, then the heuristics), recording in
// `sources` where each came from; the names of those written go to `filled`.
void write_found_fields(Invoice& inv, const InvoiceExtraction& ex, const std::optional<Date>& invoice_date,
                        NotesObject& sources, const MayWrite& may_write, std::vector<std::string>& filled);

// The invoice date a reading gives from the text: the one the field reading chose, else the
// cascade's raw date read by the register's date parser; nothing without text.
std::optional<Date> text_invoice_date(const InvoiceExtraction& ex);

// The entries a reading adds to the notes beside the fields: due date, amount due, currency,
// credit note, warnings. Entries a later reading no longer finds are removed.
void write_reading_notes(NotesObject& notes, const InvoiceExtraction& ex);

// Gives the invoice the company name the user gave its supplier's VAT number before (see
// company_rules.hpp), noting "remembered" as its source; false, changing nothing, when the invoice
// has no VAT number or none was remembered for it. No commit.
inline constexpr std::string_view kSourceRemembered = "remembered";
bool apply_remembered_company(Session& s, Invoice& inv, NotesObject& sources);

// The notes after a first reading.
NotesObject reading_notes(const InvoiceExtraction& ex, const std::vector<std::string>& review,
                          const std::filesystem::path& stored_path, const NotesObject& sources,
                          const std::string& digest, const std::optional<DuplicateRef>& duplicate);

}  // namespace pdf_intake
}  // namespace fenra
