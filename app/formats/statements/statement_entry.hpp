#pragma once
// Statement files that say what each of their values is (the banks' own interchange formats,
// as opposed to a table whose columns must be recognised): each reader streams the movements of
// one file as entries, in file order, and says what it could not read.
//
// Readers take files of one upload's size (tens of MiB) and must spend time and memory in
// proportion to the file, whatever it holds: they see files from anywhere.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/models/date.hpp"
#include "app/models/money.hpp"

namespace fenra {

// One movement as the file states it. Texts are valid UTF-8, trimmed, inner runs of blanks kept.
struct StatementEntry {
  std::optional<Date> booking_date;  // the day the bank booked it
  std::optional<Date> value_date;    // the day the money counts from
  Decimal amount;                    // signed: negative is money going out of the account
  std::string currency;              // ISO 4217 code; empty when the file names none
  std::string reason;                // description, counterparty and remittance text, joined by " · "
  std::string movement_type;         // the bank's code or name for the kind of movement, when it gives one
  std::string account;               // the account it belongs to (IBAN or the bank's number), when known
  std::string statement_id;          // the statement's own identifier, when the file gives one
  std::int64_t source_row = 0;       // where it stands: the line of a text file, the entry's number in XML (from 1)
};

// Receives each entry; false stops the reading (the result then says nothing of what follows).
using StatementEntrySink = std::function<bool(const StatementEntry&)>;

struct StatementReadResult {
  std::int64_t entries = 0;  // entries delivered
  // Parts that could not be read while the rest could, each a sentence that starts with where it
  // stands ("Line 14: …", "Entry 3: …"); the reading went on after them. At most 20 are kept.
  std::vector<std::string> problems;
  std::int64_t problem_count = 0;
  // What the user should know although nothing is wrong ("2 accounts", "Statement 2 of 3 has no
  // movements"). At most 20 are kept.
  std::vector<std::string> notes;
  // Set when the file as a whole cannot be read (not this format after all, cut short, too
  // large): one sentence for the user. Entries delivered before it are to be thrown away.
  std::optional<std::string> failure;
};

}  // namespace fenra
