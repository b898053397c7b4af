/*
 * Finds what a bank movement may pay when it is not simply one invoice's total: the rest of a
 * part-paid invoice, a refund, a net or stated amount due, several invoices of one supplier, or
 * one invoice paid in instalments. The constructor notes the movements' date range, rejected pairs
 * and allocations. The first call of other_bases or groups runs load, which reads the open
 * invoices once into a pool with sorted amount indexes. Both searches work on that pool, and
 * scored judges an invoice against the movement. Since the pool is not read again, invoice_taken
 * and movement_taken keep it current.
 */
#include "app/services/bank/match_extended.hpp"

#include <SQLiteCpp/Statement.h>

#include <algorithm>

#include "app/db/database.hpp"
#include "app/services/bank/payment_links.hpp"
#include "app/util/fuzzy.hpp"
#include "app/util/text.hpp"

namespace fenra {

namespace {

// Bounds that keep a run fast whatever the register holds: a supplier's invoices tried for one
// payment (the latest before it), members of a group, combinations tried per movement, groups
// offered, and the movements tried as another instalment of the same payee.
constexpr std::size_t kInvoicesPerSupplier = 24;
constexpr std::size_t kMostMembers = 6;
// Counted over all suppliers of one movement, not for each: once spent, invoice_groups ends with
// the groups it has.
constexpr std::size_t kMostTries = 40'000;
constexpr std::size_t kMostGroups = 5;
// With 20 partners, instalments adds the movement to 20 single partners and to 190 pairs (20 × 19
// / 2), so at most 210 sums are looked up.
constexpr std::size_t kMostPartners = 20;
// A payee named by fewer letters than this names nobody ("R4", "PAGO").
constexpr std::size_t kShortestPayee = 6;
// An invoice may be dated up to this many days after its payment. The pool's last day, the range
// in invoice_groups and the span in instalments all use it; a search reaching further than load
// would miss invoices without notice.
constexpr std::int64_t kEarliestDaysBefore = 5;
// Instalments add up to many totals by chance: the invoice's company must also be named in the
// payment's reason, at least this closely (0–100, the best-aligned part of the longer text).
constexpr double kNamedInReason = 80.0;

// Pool amounts are kept without sign; the direction lives apart, as side 0 for outgoing and side 1
// for incoming.
std::int64_t magnitude(std::int64_t cents) {
  return cents < 0 ? -cents : cents;
}

bool outgoing(const BankTransaction& t) {
  return t.original_amount ? t.original_amount->cents() < 0 : true;
}

std::string name_form(const std::optional<std::string>& text) {
  return text && !text->empty() ? to_upper(trim(*text)) : std::string();
}

// Invoices of one supplier share a key: the VAT number without spaces or punctuation, else the
// company name as compared elsewhere.
std::string supplier_key(const std::optional<std::string>& vat, const std::optional<std::string>& company) {
  // The VAT number "es-b 123" gives the key "VESB123". The prefixes V and N keep a number and a
  // company name made of the same characters from meeting in one supplier.
  std::string key;
  if (vat) {
    for (char c : *vat) {
      if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) key += c;
      if (c >= 'a' && c <= 'z') key += static_cast<char>(c - 'a' + 'A');
    }
  }
  if (!key.empty()) return "V" + key;
  const std::string name = name_form(company);
  return name.empty() ? std::string() : "N" + name;
}

// The words of a company's name that a bank reason would carry: without punctuation and without
// the legal form ("ACME S.L." is "ACME" in "TRANSFERENCIA ACME").
std::string company_core(const std::optional<std::string>& company) {
  static const std::set<std::string> kLegalForms = {"SL",   "SA", "SLU", "SAU",  "SC",  "SCP", "CB",      "SLL",
                                                    "GMBH", "AG", "KG",  "SARL", "SAS", "LTD", "LIMITED", "INC",
                                                    "LLC",  "BV", "NV",  "SRL",  "SPA", "CO",  "CIA",     "PLC"};
  // Points and commas vanish without leaving a space, so "S.L." becomes "SL" and is found among
  // the legal forms; a space in their place would leave "S L", which is not in the list.
  std::string text;
  for (char c : name_form(company)) {
    if (c == '.' || c == ',') continue;
    text += c;
  }
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    std::size_t j = i;
    while (j < text.size() && text[j] != ' ') ++j;
    const std::string word = text.substr(i, j - i);
    if (!word.empty() && !kLegalForms.count(word)) {
      if (!out.empty()) out += ' ';
      out += word;
    }
    i = j;
  }
  return out;
}

// The words of a text of three or more letters or digits, upper-cased.
std::vector<std::string> words_of(const std::string& form) {
  std::vector<std::string> out;
  std::string word;
  // Runs one step past the end with a space, so that the last word is closed like the others.
  for (std::size_t i = 0; i <= form.size(); ++i) {
    const char c = i < form.size() ? form[i] : ' ';
    // Bytes from 0x80 up belong to UTF-8 letters outside ASCII; counting them as part of the word
    // keeps an accented letter from splitting it. The length tested below is therefore in bytes.
    const bool part = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || static_cast<unsigned char>(c) >= 0x80;
    if (part) {
      word += c;
    } else {
      if (word.size() >= 3) out.push_back(word);
      word.clear();
    }
  }
  return out;
}

// Whether a bank reason names the company.
bool names_company(const std::string& reason_form, const std::optional<std::string>& company) {
  const std::string core = company_core(company);
  // A company made only of a legal form has an empty core and counts as not named.
  return !core.empty() && !reason_form.empty() && fuzzy::partial_ratio(core, reason_form) >= kNamedInReason;
}

// Instalments to one payee carry the same words and differ in their numbers ("PLAZO 1/2",
// "PLAZO 2/2", a date, a reference): the words alone name the payee.
std::string payee_of(const std::optional<std::string>& reason) {
  const std::string text = name_form(reason);
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    std::size_t j = i;
    bool digits = false;
    while (j < text.size() && text[j] != ' ') digits = digits || (text[j] >= '0' && text[j] <= '9'), ++j;
    // One digit drops the whole word: "PLAZO 1/2 ACME" and "PLAZO 2/2 ACME" both become "PLAZO
    // ACME" and so compare equal. A reason made only of such words gives an empty payee.
    if (j > i && !digits) {
      if (!out.empty()) out += ' ';
      out.append(text, i, j - i);
    }
    i = j;
  }
  return out;
}

// Without an original amount the stored amount is negated, which agrees with outgoing(): such a
// movement counts as money paid out. Change the two together.
GroupMovement group_movement(const BankTransaction& t) {
  return {t.id, t.bank_date(), t.original_amount ? *t.original_amount : -t.amount, t.reason};
}

}  // namespace

// Only dated movements widen the range. If none has a date, first_day_ stays unset and load builds
// neither pool nor partners, so the searches find nothing.
ExtendedSearch::ExtendedSearch(Session& s, const MatchSettings& settings, const std::vector<BankTransaction>& movements)
    : session_(s), settings_(settings) {
  for (const auto& t : movements) {
    const auto d = t.bank_date();
    if (!d) continue;
    if (!first_day_ || *d < *first_day_) first_day_ = d;
    if (!last_day_ || *last_day_ < *d) last_day_ = d;
  }
  {
    SQLite::Statement st(s.read(), "SELECT txn_id, invoice_id FROM match_rejections");
    while (st.executeStep()) rejections_.emplace(st.getColumn(0).getInt64(), st.getColumn(1).getInt64());
  }
  // In SQLite, IS NOT 'matched' is also true for NULL, so an invoice without a status keeps its
  // allocations here; with != it would drop out and look wholly unpaid.
  SQLite::Statement st(s.read(),
                       "SELECT a.invoice_id, SUM(a.amount) FROM payment_allocations a JOIN invoices i "
                       "ON i.id = a.invoice_id WHERE i.reconciliation_status IS NOT 'matched' GROUP BY a.invoice_id");
  while (st.executeStep()) {
    part_paid_.insert(st.getColumn(0).getInt64());
    allocated_.emplace(st.getColumn(0).getInt64(), st.getColumn(1).getInt64());
  }
}

bool ExtendedSearch::rejected(std::int64_t txn_id, std::int64_t invoice_id) const {
  return !rejections_.empty() && rejections_.count({txn_id, invoice_id}) != 0;
}

// The flag is held twice under one index: scored and instalments read it in pool_, the scan of
// invoice_groups in scan_taken_. Setting only one would let the invoice be offered again by the
// other search.
void ExtendedSearch::invoice_taken(std::int64_t invoice_id) {
  const auto it = pool_by_id_.find(invoice_id);
  if (it != pool_by_id_.end()) {
    pool_[static_cast<std::size_t>(it->second)].taken = true;
    scan_taken_[static_cast<std::size_t>(it->second)] = 1;
  }
  part_paid_.erase(invoice_id);
}

// Has an effect only before the first search, since load reads this set once, while it builds
// partners_.
void ExtendedSearch::allow_partners(const std::vector<BankTransaction>& movements) {
  for (const auto& t : movements) allowed_in_doubt_.insert(t.id);
}

// Looked up during each instalment search, not in load, so a movement linked in the middle of a
// run stops being a partner at once.
void ExtendedSearch::movement_taken(std::int64_t txn_id) {
  taken_movements_.insert(txn_id);
}

// Runs once, on the first search. INDEXED BY makes SQLite refuse the invoice query if that index
// is missing or cannot serve it, so a change to the query's conditions or to the index has to
// consider both.
void ExtendedSearch::load() {
  if (loaded_) return;
  loaded_ = true;
  if (!first_day_) return;
  const std::int64_t window = settings_.date_window();
  // The lower limit of 0 keeps a negative window from moving the start past the first movement's
  // day.
  const Date from = Date::from_days(first_day_->days_since_1970() - std::max<std::int64_t>(window, 0));
  const Date to = Date::from_days(last_day_->days_since_1970() + kEarliestDaysBefore);
  // The open invoices of the period come from the matching index alone: reading the wide rows of
  // a whole register would cost more than the search. The few with a withholding or a stated
  // amount due are read apart, each through its own small index.
  SQLite::Statement st(session_.read(),
                       "SELECT id, pdf_number, company_name, vat_number, invoice_date, total_amount "
                       "FROM invoices INDEXED BY ix_invoices_open_amounts WHERE total_amount IS NOT NULL "
                       "AND total_amount != 0 AND reconciliation_status IS NOT 'matched' "
                       "AND invoice_date BETWEEN ? AND ?");
  // ISO days sort as text in date order, so BETWEEN on the text column is a range of days with
  // both ends included.
  st.bind(1, from.iso());
  st.bind(2, to.iso());
  struct Row {
    std::int64_t days;
    std::int64_t id;
    PoolInvoice invoice;
    int vat;  // in vats; -1: none
  };
  std::vector<Row> rows;
  std::vector<std::string> vats;
  std::unordered_map<std::string, int> name_ids;
  std::unordered_map<std::string, int> vat_ids;
  std::string text;
  // Gives each distinct text a small number, its position in the list. The caller must put the
  // text into the shared variable first; reusing that one buffer spares a new string for every
  // row.
  auto intern = [&text](std::unordered_map<std::string, int>& ids, std::vector<std::string>& all) {
    const auto [it, added] = ids.emplace(text, static_cast<int>(all.size()));
    if (added) all.push_back(text);
    return it->second;
  };
  while (st.executeStep()) {
    PoolInvoice p;
    p.id = st.getColumn(0).getInt64();
    p.pdf_number = st.getColumn(1).isNull() ? 0 : st.getColumn(1).getInt64();
    const auto date = Date::from_iso(st.getColumn(4).getText());
    if (!date) continue;
    p.days = date->days_since_1970();
    p.total = st.getColumn(5).getInt64();
    // A positive total is paid by outgoing money, a negative one comes back as incoming.
    p.out = p.total > 0;
    if (const auto part = allocated_.find(p.id); part != allocated_.end()) p.allocated = magnitude(part->second);
    // A total of 100.00 with 40.00 allocated leaves 6000 cents open. An invoice with nothing left
    // is skipped, so every open amount in the pool is above zero, which the pruning in
    // invoice_groups relies on.
    p.open = magnitude(p.total) - p.allocated;
    if (p.open <= 0) continue;
    if (!st.getColumn(2).isNull()) {
      text = st.getColumn(2).getText();
      p.name = intern(name_ids, names_);
    }
    int vat = -1;
    if (!st.getColumn(3).isNull()) {
      text = st.getColumn(3).getText();
      vat = intern(vat_ids, vats);
    }
    rows.push_back({p.days, p.id, p, vat});
  }
  // Day order makes scan_days_ fit for binary search, and the id settles equal days so that pool
  // indexes do not depend on the order SQLite returns.
  std::sort(rows.begin(), rows.end(),
            [](const Row& a, const Row& b) { return std::tie(a.days, a.id) < std::tie(b.days, b.id); });
  // Suppliers by VAT number, else by name; each key worked out once per distinct number or name.
  std::unordered_map<std::string, int> suppliers;
  std::vector<int> supplier_of_vat(vats.size(), -2);
  std::vector<int> supplier_of_name(names_.size(), -2);
  pool_.reserve(rows.size());
  scan_days_.reserve(rows.size());
  for (Row& row : rows) {
    PoolInvoice p = row.invoice;
    // The slot remembers the supplier of this VAT number or name: -2 is not worked out yet, -1 is
    // none, anything else the supplier's index. A row with neither gets a fresh slot holding -1 at
    // the end of the vector, so it skips the work below; name numbers never reach such slots.
    int& known = row.vat >= 0  ? supplier_of_vat[static_cast<std::size_t>(row.vat)]
                 : p.name >= 0 ? supplier_of_name[static_cast<std::size_t>(p.name)]
                               : supplier_of_name.emplace_back(-1);
    if (known == -2) {
      const std::optional<std::string> vat =
          row.vat >= 0 ? std::optional<std::string>(vats[static_cast<std::size_t>(row.vat)]) : std::nullopt;
      const std::string key = supplier_key(vat, company_of(p));
      known = -1;
      if (!key.empty()) {
        const auto [it, added] = suppliers.emplace(key, static_cast<int>(suppliers.size()));
        known = it->second;
        if (added) {
          // The supplier's words, from the first name it is seen under.
          std::vector<std::string> words = words_of(company_core(company_of(p)));
          std::sort(words.begin(), words.end());
          words.erase(std::unique(words.begin(), words.end()), words.end());
          supplier_words_.push_back(static_cast<int>(words.size()));
          for (auto& w : words) token_suppliers_[w].push_back(known);
        }
      }
    }
    p.supplier = known;
    const int index = static_cast<int>(pool_.size());
    by_open_[p.out ? 0 : 1].emplace_back(p.open, index);
    pool_by_id_.emplace(p.id, index);
    // The scan_ vectors and pool_ share one index and must grow together, one entry per invoice.
    scan_days_.push_back(p.days);
    // A part-paid invoice gets no supplier here, which keeps it out of supplier_items_ and so out
    // of invoice groups. It can still be found by its open amount through by_open_.
    scan_supplier_.push_back(p.allocated == 0 ? p.supplier : -1);
    scan_open_.push_back(p.open);
    scan_out_.push_back(p.out ? 1 : 0);
    scan_taken_.push_back(0);
    pool_.push_back(std::move(p));
  }
  {
    SQLite::Statement net(session_.read(),
                          "SELECT id, irpf_retention FROM invoices WHERE irpf_retention IS NOT NULL "
                          "AND irpf_retention != 0 AND invoice_date BETWEEN ? AND ?");
    net.bind(1, from.iso());
    net.bind(2, to.iso());
    while (net.executeStep()) {
      const auto it = pool_by_id_.find(net.getColumn(0).getInt64());
      if (it == pool_by_id_.end()) continue;
      const PoolInvoice& p = pool_[static_cast<std::size_t>(it->second)];
      if (p.allocated != 0) continue;
      // A total of 1,210.00 with 150.00 withheld is indexed at 106000 cents. An invoice withheld
      // in full or beyond has no net to pay and is left out.
      const std::int64_t amount = magnitude(p.total) - magnitude(net.getColumn(1).getInt64());
      if (amount > 0) by_net_[p.out ? 0 : 1].emplace_back(amount, it->second);
    }
  }
  {
    SQLite::Statement due(session_.read(),
                          "SELECT id, json_extract(extraction_notes, '$.amount_due') FROM invoices "
                          "WHERE instr(extraction_notes, '\"amount_due\"') > 0 AND invoice_date BETWEEN ? AND ? "
                          "AND json_valid(extraction_notes)");
    // json_valid in the conditions keeps malformed notes from reaching json_extract, which would
    // raise an error and end the whole load.
    due.bind(1, from.iso());
    due.bind(2, to.iso());
    while (due.executeStep()) {
      const auto it = pool_by_id_.find(due.getColumn(0).getInt64());
      if (it == pool_by_id_.end() || due.getColumn(1).isNull()) continue;
      const PoolInvoice& p = pool_[static_cast<std::size_t>(it->second)];
      if (p.allocated != 0) continue;
      try {
        // An amount due equal to the open amount is left out, because the invoice is already found
        // by that value in by_open_.
        if (auto amount = Money::parse(due.getColumn(1).getString()); amount && magnitude(amount->cents()) != p.open) {
          by_due_[p.out ? 0 : 1].emplace_back(magnitude(amount->cents()), it->second);
        }
      } catch (const std::exception&) {
        // An amount due beyond any storable amount fits no payment.
      }
    }
  }
  // each_in searches these lists by bisection, so they must be sorted before the first lookup and
  // not be added to afterwards.
  for (int side = 0; side < 2; ++side) {
    std::sort(by_open_[side].begin(), by_open_[side].end());
    std::sort(by_net_[side].begin(), by_net_[side].end());
    std::sort(by_due_[side].begin(), by_due_[side].end());
  }
  supplier_items_.assign(suppliers.size(), {});
  // Walking the pool in order leaves each supplier's indexes ascending, and so in date order;
  // invoice_groups bisects them on that ground.
  for (std::size_t i = 0; i < pool_.size(); ++i) {
    if (scan_supplier_[i] >= 0)
      supplier_items_[static_cast<std::size_t>(scan_supplier_[i])].push_back(static_cast<int>(i));
  }
  supplier_stamp_.assign(suppliers.size(), -1);
  supplier_count_.assign(suppliers.size(), 0);
  supplier_sum_.assign(suppliers.size(), 0);

  // Partners for instalments: movements that no invoice fits by its total, in date order. Those
  // in doubt between totals are left to the user's choice among them.
  SQLite::Statement m(session_.read(), "SELECT " + bank_transaction_select_list() +
                                           " FROM bank_transactions WHERE match_status IN "
                                           "('unmatched', 'no_candidate', 'ambiguous') AND amount != 0");
  while (m.executeStep()) {
    const BankTransaction t = bank_transactions::from_row(m);
    if (t.match_status == "ambiguous" && !allowed_in_doubt_.count(t.id)) continue;
    const auto d = t.bank_date();
    if (!d) continue;
    partners_.push_back(
        {t.id, d->days_since_1970(), t.amount.cents(), outgoing(t), payee_of(t.reason), group_movement(t)});
  }
  // instalments bisects partners_ by day and keeps pointers into it during a search, so the order
  // and the elements must stay put once loaded.
  std::sort(partners_.begin(), partners_.end(),
            [](const Partner& a, const Partner& b) { return std::tie(a.days, a.id) < std::tie(b.days, b.id); });
}

std::optional<std::string> ExtendedSearch::company_of(const PoolInvoice& p) const {
  if (p.name < 0) return std::nullopt;
  return names_[static_cast<std::size_t>(p.name)];
}

invoices::MatchableInvoice ExtendedSearch::matchable(const PoolInvoice& p) const {
  invoices::MatchableInvoice m;
  m.id = p.id;
  m.pdf_number = p.pdf_number;
  m.company_name = company_of(p);
  m.invoice_date = Date::from_days(p.days);
  m.total_amount = Money::from_cents(p.total);
  return m;
}

template <class F>
void ExtendedSearch::each_in(const Index& index, std::int64_t low, std::int64_t high, F&& f) const {
  // Pool indexes start at 0, so the pair (low, -1) sorts before any entry worth exactly low, and
  // the walk begins with the first of them.
  auto it = std::lower_bound(index.begin(), index.end(), std::make_pair(low, -1));
  for (; it != index.end() && it->first <= high; ++it) f(pool_[static_cast<std::size_t>(it->second)]);
}

// The gate for an invoice against the movement: not taken, not a rejected pair, a date that
// _score_date accepts, and a weighted score that reaches the ambiguous threshold. With weights of
// 0.6 and 0.4, say, scores of 0.9 and 0.5 give 0.54 + 0.20 = 0.74. Amounts are not looked at; the
// caller has matched them already.
std::optional<MatchCandidate> ExtendedSearch::scored(const BankTransaction& txn, const std::optional<Date>& bank_date,
                                                     const PoolInvoice& p, std::string_view basis,
                                                     std::int64_t part) const {
  if (p.taken || rejected(txn.id, p.id)) return std::nullopt;
  const auto date_score = _score_date(Date::from_days(p.days), bank_date, settings_.date_window());
  if (!date_score) return std::nullopt;
  const double name_score = _score_name(txn.reason, company_of(p));
  const double combined = settings_.w_date() * *date_score + settings_.w_name() * name_score;
  // Tested before rounding, so a score just below the threshold is not lifted over it. The negated
  // form also turns away a NaN.
  if (!(combined >= settings_.ambiguous_threshold())) return std::nullopt;
  MatchCandidate c;
  c.invoice = matchable(p);
  c.date_score = round3(*date_score);
  c.name_score = round3(name_score);
  c.combined_score = round3(combined);
  c.basis = std::string(basis);
  // The part takes the sign of the invoice's total: 5000 open cents of a refund become -50.00.
  c.part = Money::from_cents(p.out ? part : -part);
  return c;
}

// Collects single invoices for the movement from three indexes: open amount, net and amount due.
// Each invoice appears once, under the first basis that admits it, so the order of the three
// passes decides the basis shown. The stable sort keeps that order among equal scores.
std::vector<MatchCandidate> ExtendedSearch::other_bases(const BankTransaction& txn) {
  load();
  std::vector<MatchCandidate> out;
  const auto bounds = amount_window(txn.amount, settings_.amount_tolerance());
  if (bounds.low > bounds.high) return out;
  const int side = outgoing(txn) ? 0 : 1;
  const auto bank_date = txn.bank_date();
  std::set<std::int64_t> seen;
  auto add = [&](const PoolInvoice& p, std::string_view basis, std::int64_t part) {
    if (seen.count(p.id)) return;
    if (auto c = scored(txn, bank_date, p, basis, part)) {
      seen.insert(p.id);
      out.push_back(std::move(*c));
    }
  };
  each_in(by_open_[side], bounds.low, bounds.high, [&](const PoolInvoice& p) {
    // Payments by their total are the totals' pass's; here only rests and refunds.
    if (p.allocated > 0) {
      add(p, kBasisRemaining, p.open);
    } else if (side == 1) {
      add(p, kBasisTotal, p.open);
    }
  });
  // The net amount only serves to find the invoice; the candidate carries the whole open amount as
  // its part. The pass over the amounts due below does the same.
  each_in(by_net_[side], bounds.low, bounds.high, [&](const PoolInvoice& p) { add(p, kBasisNet, p.open); });
  each_in(by_due_[side], bounds.low, bounds.high, [&](const PoolInvoice& p) { add(p, kBasisDue, p.open); });
  std::stable_sort(out.begin(), out.end(), [](const MatchCandidate& a, const MatchCandidate& b) {
    return a.combined_score > b.combined_score;
  });
  return out;
}

std::vector<int> ExtendedSearch::named_suppliers(const std::string& reason_form) {
  // A supplier is named when the reason carries at least half of its name's words, one of them of
  // four letters or more.
  ++stamp_;
  std::vector<int> touched;
  for (const std::string& w : words_of(reason_form)) {
    const auto it = token_suppliers_.find(w);
    if (it == token_suppliers_.end()) continue;
    for (const int sup : it->second) {
      const auto su = static_cast<std::size_t>(sup);
      // The stamp tells whether a supplier's counters belong to this call. Only suppliers met in
      // the reason are reset, instead of clearing the arrays for every movement.
      if (supplier_stamp_[su] != stamp_) {
        supplier_stamp_[su] = stamp_;
        supplier_count_[su] = 0;
        supplier_sum_[su] = 0;
        touched.push_back(sup);
      }
      ++supplier_count_[su];
      // Used as a flag, not a sum: it records that one of the shared words has at least four
      // bytes.
      if (w.size() >= 4) supplier_sum_[su] = 1;
    }
  }
  std::vector<int> named;
  for (const int sup : touched) {
    const auto su = static_cast<std::size_t>(sup);
    // Doubling the count avoids a division that would round down: of a three-word name, one shared
    // word gives 2 < 3 and fails, two give 4 and pass.
    if (supplier_sum_[su] && supplier_count_[su] * 2 >= supplier_words_[su]) named.push_back(sup);
  }
  return named;
}

std::vector<MatchGroup> ExtendedSearch::groups(const BankTransaction& txn) {
  load();
  std::vector<MatchGroup> out;
  // Both searches below read the bank date without testing it, so an undated movement has to leave
  // here.
  if (!txn.bank_date() || txn.amount.is_zero()) return out;
  invoice_groups(txn, out);
  instalments(txn, out);
  std::stable_sort(out.begin(), out.end(),
                   [](const MatchGroup& a, const MatchGroup& b) { return a.combined_score > b.combined_score; });
  // Cut only after sorting, so that the best groups of both kinds stay, not those of whichever
  // search ran first.
  if (out.size() > kMostGroups) out.resize(kMostGroups);
  return out;
}

void ExtendedSearch::invoice_groups(const BankTransaction& txn, std::vector<MatchGroup>& out) {
  const auto bounds = amount_window(txn.amount, settings_.amount_tolerance());
  if (bounds.low > bounds.high || bounds.high <= 0) return;
  const bool side_out = outgoing(txn);
  const auto bank_date = txn.bank_date();
  const std::int64_t day = bank_date->days_since_1970();
  const std::string reason = name_form(txn.reason);
  const std::int64_t window = settings_.date_window();
  // Invoices dated from `window` days before the payment to 5 days after it, of the suppliers the
  // payment's reason names: a supplier's sums match many amounts by chance, and looking at every
  // supplier for every payment would cost more than the rest of the run.
  const auto first = static_cast<std::size_t>(std::lower_bound(scan_days_.begin(), scan_days_.end(), day - window) -
                                              scan_days_.begin());
  const auto last = static_cast<std::size_t>(
      std::upper_bound(scan_days_.begin(), scan_days_.end(), day + kEarliestDaysBefore) - scan_days_.begin());
  const char side = side_out ? 1 : 0;
  std::vector<int> keys = named_suppliers(reason);
  std::sort(keys.begin(), keys.end());  // the same answer on every call
  std::size_t tries = 0;
  // Reused for every supplier: a payment may look at a thousand of them.
  std::vector<int> items;
  std::vector<std::int64_t> suffix;
  std::vector<int> chosen;
  std::vector<std::vector<int>> found;
  for (const int key : keys) {
    items.clear();
    const auto& all = supplier_items_[static_cast<std::size_t>(key)];
    for (auto it = std::lower_bound(all.begin(), all.end(), static_cast<int>(first));
         it != all.end() && *it < static_cast<int>(last); ++it) {
      const auto i = static_cast<std::size_t>(*it);
      // An invoice that reaches the upper bound alone leaves no room for a second member, since
      // every open amount is at least one cent. It could never be part of a group.
      if (!scan_taken_[i] && scan_out_[i] == side && scan_open_[i] < bounds.high) items.push_back(*it);
    }
    // The latest invoices before the payment are the likeliest to be what it pays.
    if (items.size() > kInvoicesPerSupplier) {
      std::sort(items.begin(), items.end(), [&](int a, int b) {
        return std::abs(scan_days_[static_cast<std::size_t>(a)] - day) <
               std::abs(scan_days_[static_cast<std::size_t>(b)] - day);
      });
      items.resize(kInvoicesPerSupplier);
    }
    std::sort(items.begin(), items.end(), [&](int a, int b) {
      return scan_open_[static_cast<std::size_t>(a)] > scan_open_[static_cast<std::size_t>(b)];
    });
    // suffix[i] is the sum of the open amounts from i to the end. For 5000, 3000 and 2000 it holds
    // 10000, 5000, 2000, 0. With a payment of exactly 8000, the search takes 5000 and 3000 and
    // records them; 5000 with only 2000 left gives 7000 and stops, and starting from 3000 only
    // 5000 can be reached, so it stops too.
    suffix.assign(items.size() + 1, 0);
    for (std::size_t i = items.size(); i-- > 0;)
      suffix[i] = suffix[i + 1] + scan_open_[static_cast<std::size_t>(items[i])];
    chosen.clear();
    found.clear();
    auto search = [&](auto&& self, std::size_t start, std::int64_t sum) -> void {
      for (std::size_t k = start; k < items.size(); ++k) {
        if (++tries > kMostTries || found.size() >= kMostGroups) return;
        // Larger values first: past this point even all the rest cannot reach the payment.
        if (sum + suffix[k] < bounds.low) return;
        const std::int64_t v = scan_open_[static_cast<std::size_t>(items[k])];
        // Too much with this value, but a later and smaller one may still fit, hence no return.
        if (sum + v > bounds.high) continue;
        chosen.push_back(items[k]);
        // A single invoice is no group, so at least two must be chosen. The search goes deeper
        // even after a hit, because within the tolerance a further small invoice may still fit.
        if (chosen.size() >= 2 && sum + v >= bounds.low) found.push_back(chosen);
        if (chosen.size() < kMostMembers) self(self, k + 1, sum + v);
        chosen.pop_back();
      }
    };
    search(search, 0, 0);
    for (const auto& members : found) {
      MatchGroup g;
      g.kind = "invoices";
      g.basis = std::string(kBasisGroup);
      g.combined_score = 1.0;
      bool fits = true;
      std::vector<int> by_date = members;
      std::sort(by_date.begin(), by_date.end(), [&](int a, int b) {
        const auto& pa = pool_[static_cast<std::size_t>(a)];
        const auto& pb = pool_[static_cast<std::size_t>(b)];
        return std::tie(pa.days, pa.id) < std::tie(pb.days, pb.id);
      });
      for (int i : by_date) {
        const PoolInvoice& p = pool_[static_cast<std::size_t>(i)];
        // Every member has to pass on its own date and name; one that fails drops the whole group,
        // and the weakest score becomes the group's.
        auto c = scored(txn, bank_date, p, kBasisGroup, p.open);
        if (!c) {
          fits = false;
          break;
        }
        g.combined_score = std::min(g.combined_score, c->combined_score);
        g.invoices.push_back(std::move(*c));
      }
      if (!fits) continue;
      g.supplier_named = names_company(reason, g.invoices.front().invoice.company_name);
      g.movements.push_back(group_movement(txn));
      out.push_back(std::move(g));
    }
    // Checked after the current supplier's findings have been judged, so groups found before the
    // tries ran out are still offered.
    if (tries > kMostTries || out.size() >= kMostGroups) return;
  }
}

void ExtendedSearch::instalments(const BankTransaction& txn, std::vector<MatchGroup>& out) {
  const bool side_out = outgoing(txn);
  const int side = side_out ? 0 : 1;
  const std::int64_t day = txn.bank_date()->days_since_1970();
  const std::int64_t window = settings_.date_window();
  const std::string name = name_form(txn.reason);
  const std::string payee = payee_of(txn.reason);
  if (payee.size() < kShortestPayee) return;
  // Other payments to the same payee, close enough in time to pay one invoice with this one.
  const std::int64_t span = std::max<std::int64_t>(window, 0) + kEarliestDaysBefore;
  auto first = std::lower_bound(partners_.begin(), partners_.end(), day - span,
                                [](const Partner& p, std::int64_t d) { return p.days < d; });
  // With a window of 60 days the span is 65 on either side: one payment may come 60 days after the
  // invoice and the other 5 days before it.
  std::vector<const Partner*> alike;
  for (auto it = first; it != partners_.end() && it->days <= day + span; ++it) {
    // Partners must go in the same direction and have an equal payee text; the movement itself is
    // in the list too and has to be passed over.
    if (it->id == txn.id || it->out != side_out || it->payee != payee || taken_movements_.count(it->id)) continue;
    alike.push_back(&*it);
  }
  if (alike.empty()) return;
  if (alike.size() > kMostPartners) {
    std::sort(alike.begin(), alike.end(),
              [&](const Partner* a, const Partner* b) { return std::abs(a->days - day) < std::abs(b->days - day); });
    alike.resize(kMostPartners);
  }
  const std::int64_t own = magnitude(txn.amount.cents());
  const Decimal& tolerance = settings_.amount_tolerance();
  std::size_t found = 0;
  // Looks for an invoice whose open amount equals the movement and the given partners together.
  // The tolerance is applied to their sum, not to each payment: 5000 and 3000 cents are looked up
  // as 8000, with the window that amount_window gives for 80.00.
  auto try_sum = [&](std::vector<const Partner*> others) {
    std::int64_t sum = own;
    for (const auto* p : others) sum += p->cents;
    const auto bounds = amount_window(Money::from_cents(sum), tolerance);
    each_in(by_open_[side], bounds.low, bounds.high, [&](const PoolInvoice& p) {
      if (found >= kMostGroups || p.taken || rejected(txn.id, p.id)) return;
      MatchGroup g;
      g.kind = "instalments";
      g.basis = std::string(kBasisInstalments);
      // Each payment must fit the invoice's date, and the weakest sets the group's score.
      auto first_score = scored(txn, txn.bank_date(), p, kBasisInstalments, p.open);
      if (!first_score) return;
      if (!names_company(name, company_of(p))) return;
      double score = first_score->combined_score;
      for (const auto* o : others) {
        if (rejected(o->id, p.id)) return;
        const auto ds = _score_date(Date::from_days(p.days), o->movement.bank_date, window);
        if (!ds) return;
        // The same weighing and threshold as in scored, repeated because a partner is not held as
        // a BankTransaction. A change to the scoring has to be made in both places.
        const double combined =
            settings_.w_date() * *ds + settings_.w_name() * _score_name(o->movement.reason, company_of(p));
        if (!(combined >= settings_.ambiguous_threshold())) return;
        score = std::min(score, round3(combined));
      }
      g.combined_score = score;
      g.supplier_named = true;
      g.invoices.push_back(std::move(*first_score));
      g.movements.push_back(group_movement(txn));
      for (const auto* o : others) g.movements.push_back(o->movement);
      out.push_back(std::move(g));
      ++found;
    });
  };
  // Starting b after a tries each pair once. Groups of two and three payments share the limit on
  // found, so pairs met early can use it up before later partners are tried.
  for (std::size_t a = 0; a < alike.size() && found < kMostGroups; ++a) {
    try_sum({alike[a]});
    for (std::size_t b = a + 1; b < alike.size() && found < kMostGroups; ++b) try_sum({alike[a], alike[b]});
  }
}

}  // namespace fenra
