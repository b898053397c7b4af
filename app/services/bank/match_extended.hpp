#pragma once
// The candidates beyond an invoice's total: a total net of its withholding, the amount due a
// document states, the rest of an invoice paid in part, a payment of several invoices of one
// supplier, and an invoice paid in instalments. A run asks for them only when the totals found
// nothing; the ambiguous list shows them beside the totals.
//
// The open invoices of the dates in play are read once into memory, so that the sums a group
// search tries cost no query. The searches are bounded (invoices per supplier, members per group,
// tried combinations per movement) so that a register of a hundred thousand invoices stays fast.
// One object serves one run or one list, in one thread.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/services/bank/bank_matcher.hpp"

namespace fenra {

class ExtendedSearch {
 public:
  // `movements`: the movements whose dates set the range of invoices read; the partners of
  // instalments are read from the database (every movement not linked and not dismissed).
  ExtendedSearch(Session& s, const MatchSettings& settings, const std::vector<BankTransaction>& movements);

  // Single invoices that fit by another basis than their total (and, for money coming in, credit
  // notes by their total: the search by totals looks at payments only). Best first.
  std::vector<MatchCandidate> other_bases(const BankTransaction& txn);
  // Groups of invoices and of instalments, best first, a few at most.
  std::vector<MatchGroup> groups(const BankTransaction& txn);

  // Movements in doubt that no total fits may be another instalment too (the ambiguous list's
  // own); other movements in doubt wait for a choice among totals. Call before the first search.
  void allow_partners(const std::vector<BankTransaction>& movements);

  // The user undid this link: the run does not offer it again.
  bool rejected(std::int64_t txn_id, std::int64_t invoice_id) const;
  // Invoices paid in part are offered by their rest, not by their total.
  bool part_paid(std::int64_t invoice_id) const { return part_paid_.count(invoice_id) != 0; }

  // A link made during the run takes the invoice, and the movements, out of play.
  void invoice_taken(std::int64_t invoice_id);
  void movement_taken(std::int64_t txn_id);
  bool movement_was_taken(std::int64_t txn_id) const { return taken_movements_.count(txn_id) != 0; }

 private:
  // An open invoice as the searches need it; its name and record are made only for candidates.
  struct PoolInvoice {
    std::int64_t id = 0;
    std::int64_t pdf_number = 0;
    std::int64_t days = 0;   // invoice date as days since 1970
    std::int64_t total = 0;  // cents, signed
    int name = -1;           // in names_; -1: none
    int supplier = -1;       // same VAT number, else same company name; -1: neither known
    bool out = true;         // an invoice (paid by money going out), not a credit note
    bool taken = false;
    std::int64_t open = 0;  // magnitude of the part not yet settled, in cents
    std::int64_t allocated = 0;
  };
  struct Partner {
    std::int64_t id = 0;
    std::int64_t days = 0;
    std::int64_t cents = 0;  // magnitude
    bool out = true;
    std::string payee;  // the reason without its numbers: what instalments to one payee share
    GroupMovement movement;
  };
  using Index = std::vector<std::pair<std::int64_t, int>>;  // (cents, pool index), sorted

  void load();
  std::optional<std::string> company_of(const PoolInvoice& p) const;
  invoices::MatchableInvoice matchable(const PoolInvoice& p) const;
  std::optional<MatchCandidate> scored(const BankTransaction& txn, const std::optional<Date>& bank_date,
                                       const PoolInvoice& p, std::string_view basis, std::int64_t part) const;
  void invoice_groups(const BankTransaction& txn, std::vector<MatchGroup>& out);
  std::vector<int> named_suppliers(const std::string& reason_form);
  void instalments(const BankTransaction& txn, std::vector<MatchGroup>& out);
  template <class F>
  void each_in(const Index& index, std::int64_t low, std::int64_t high, F&& f) const;

  Session& session_;
  const MatchSettings& settings_;
  std::optional<Date> first_day_;
  std::optional<Date> last_day_;
  std::set<std::pair<std::int64_t, std::int64_t>> rejections_;
  std::set<std::int64_t> part_paid_;
  std::set<std::int64_t> taken_movements_;
  std::set<std::int64_t> allowed_in_doubt_;

  bool loaded_ = false;
  std::vector<PoolInvoice> pool_;  // by invoice date
  std::vector<std::string> names_;
  std::unordered_map<std::int64_t, int> pool_by_id_;
  // The same invoices in narrow columns, for the scans a group search makes per payment.
  std::vector<std::int64_t> scan_days_;
  std::vector<int> scan_supplier_;  // -1: never in a group (no supplier known, or paid in part)
  std::vector<std::int64_t> scan_open_;
  std::vector<char> scan_out_;
  std::vector<char> scan_taken_;
  std::vector<std::vector<int>> supplier_items_;  // per supplier: its invoices, by date
  std::vector<std::int64_t> supplier_stamp_;      // per supplier: the search that counted it last
  std::vector<int> supplier_count_;
  std::vector<std::int64_t> supplier_sum_;
  std::int64_t stamp_ = 0;
  std::unordered_map<std::int64_t, std::int64_t> allocated_;
  std::unordered_map<std::string, std::vector<int>> token_suppliers_;  // a word of a name → its suppliers
  std::vector<int> supplier_words_;  // per supplier: words in its name  // invoices paid in part: their parts
  Index by_open_[2];                 // [0]: invoices, [1]: credit notes
  Index by_net_[2];
  Index by_due_[2];
  std::vector<Partner> partners_;  // by bank date
};

}  // namespace fenra
