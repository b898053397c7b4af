#include "app/services/bank/bank_matcher.hpp"

#include <SQLiteCpp/Statement.h>
#include <locale.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include "app/db/database.hpp"
#include "app/services/bank/match_extended.hpp"
#include "app/services/bank/payment_links.hpp"
#include "app/services/settings_service.hpp"
#include "app/util/fuzzy.hpp"
#include "app/util/log.hpp"
#include "app/util/text.hpp"

namespace fenra {

// Shared by every run, confirmation, dismissal and link of the process: one decides at a time.
std::mutex& matching_lock() {
  static std::mutex m;
  return m;
}

namespace {

constexpr std::int64_t kEarliestDaysBeforeInvoice = 5;

std::string quoted(const std::string& text) {
  return "(stored: " + text + ")";
}

std::string without_underscores(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '_') out += c;
  }
  return out;
}

// Stored numbers are read the same on every machine, whatever locale a library may have set.
double parse_c_double(const std::string& text) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return strtod_l(text.c_str(), nullptr, c_locale);
}

using Text = std::optional<std::string>;

// The trimmed text of a stored number setting; nothing, with the reason in `v.error`, when it is
// missing or reads as no number.
template <class T>
std::optional<std::string> number_text(std::string_view key, const Text& stored, MatchSettings::Value<T>& v) {
  if (!stored) {
    v.error = std::string(key) + " has no value";
    return std::nullopt;
  }
  std::string text = trim(*stored);
  if (!reads_as_number(text)) {
    v.error = std::string(key) + " is not a number " + quoted(*stored);
    return std::nullopt;
  }
  return text;
}

MatchSettings::Value<double> read_fraction(std::string_view key, const Text& stored) {
  MatchSettings::Value<double> v;
  const auto text = number_text(key, stored, v);
  if (!text) return v;
  v.value = parse_c_double(without_underscores(*text));
  return v;
}

MatchSettings::Value<std::int64_t> read_window(std::string_view key, const Text& stored) {
  MatchSettings::Value<std::int64_t> v;
  if (!stored) {
    v.error = std::string(key) + " has no value";
    return v;
  }
  const std::string text = trim(*stored);
  if (auto plain = plain_whole_number(text)) {
    v.value = std::stoll(*plain);
    return v;
  }
  // A whole number beyond 64 bits is told apart from text that is no whole number at all.
  std::string_view digits(text);
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  const bool digits_only = !digits.empty() && digits[0] >= '0' && digits[0] <= '9' &&
                           digits.find_first_not_of("0123456789_") == std::string_view::npos;
  v.error = std::string(key) + (digits_only ? " is too large " : " must be a whole number of days ") + quoted(*stored);
  return v;
}

MatchSettings::Value<Decimal> read_tolerance(std::string_view key, const Text& stored) {
  MatchSettings::Value<Decimal> v;
  const auto text = number_text(key, stored, v);
  if (!text) return v;
  // inf and nan read as numbers on the settings page, but no amount window follows from them.
  if (auto d = Decimal::parse(without_underscores(*text))) {
    v.value = *d;
  } else {
    v.error = std::string(key) + " must be a finite amount " + quoted(*stored);
  }
  return v;
}

// The writes of a run, prepared once: a run makes thousands of them. A link is several writes,
// undone together when one fails, so a movement is never half-linked.
class RunWrites {
 public:
  explicit RunWrites(Session& s)
      : session_(s),
        txns_(s),
        invoices_(s),
        keep_state_(s.write(),
                    "INSERT OR IGNORE INTO invoice_states_before_payment "
                    "(invoice_id, reconciliation_status, payment_date, validated) "
                    "SELECT id, reconciliation_status, payment_date, validated FROM invoices WHERE id = ?"),
        add_part_(s.write(),
                  "INSERT INTO payment_allocations (txn_id, invoice_id, amount, basis, created_at) "
                  "VALUES (?, ?, ?, ?, ?)"),
        savepoint_(s.write(), "SAVEPOINT matching_link"),
        release_(s.write(), "RELEASE matching_link"),
        undo_(s.write(), "ROLLBACK TO matching_link") {}

  void set_status(const BankTransaction& txn, std::string_view status) { txns_.set_status(txn.id, status); }

  // One movement settling one invoice: `part` of its total.
  void link(const BankTransaction& txn, std::int64_t invoice_id, Money part, std::string_view basis, double confidence,
            std::string_view status) {
    atomically([&] {
      keep_state(invoice_id);
      add_part(txn.id, invoice_id, part, basis);
      txns_.set_match(txn.id, invoice_id, confidence, status);
      invoices_.mark(invoice_id, txn.bank_date());
    });
  }

  // Several writes that stand or fall together.
  template <class F>
  void atomically(F&& writes) {
    run(savepoint_);
    try {
      writes();
    } catch (...) {
      try {
        run(undo_);
        run(release_);
      } catch (const std::exception& e) {
        logger("bank_matcher")->error("undoing a failed link failed: {}", e.what());
      }
      throw;
    }
    run(release_);
  }

  Session& session() { return session_; }

 private:
  void keep_state(std::int64_t invoice_id) {
    keep_state_.tryReset();
    keep_state_.bind(1, static_cast<std::int64_t>(invoice_id));
    keep_state_.exec();
  }
  void add_part(std::int64_t txn_id, std::int64_t invoice_id, Money part, std::string_view basis) {
    add_part_.tryReset();
    add_part_.bind(1, static_cast<std::int64_t>(txn_id));
    add_part_.bind(2, static_cast<std::int64_t>(invoice_id));
    add_part_.bind(3, static_cast<std::int64_t>(part.cents()));
    add_part_.bind(4, std::string(basis));
    add_part_.bind(5, utc_timestamp_now());
    add_part_.exec();
  }
  static void run(SQLite::Statement& st) {
    st.tryReset();  // reset() would throw again the error of a failed earlier use
    st.exec();
  }
  Session& session_;
  bank_transactions::MatchWriter txns_;
  invoices::MatchedMarker invoices_;
  SQLite::Statement keep_state_;
  SQLite::Statement add_part_;
  SQLite::Statement savepoint_;
  SQLite::Statement release_;
  SQLite::Statement undo_;
};

// A run reads invoices all over the table and changes rows and index pages in as many places,
// in one transaction: with the default page cache it would spill changed pages to the log and
// read them back. The connection goes back to the pool with its own size.
class LargerPageCache {
 public:
  explicit LargerPageCache(SQLite::Database& conn)
      : conn_(conn), pages_(conn.execAndGet("PRAGMA cache_size").getInt64()) {
    conn_.exec("PRAGMA cache_size = -" + std::to_string(kCacheKiB));
  }
  ~LargerPageCache() {
    try {
      conn_.exec("PRAGMA cache_size = " + std::to_string(pages_));
    } catch (const std::exception&) {
      // The pooled connection keeps the larger cache; nothing depends on its size.
    }
  }
  LargerPageCache(const LargerPageCache&) = delete;
  LargerPageCache& operator=(const LargerPageCache&) = delete;

 private:
  static constexpr std::int64_t kCacheKiB = 64 * 1024;
  SQLite::Database& conn_;
  std::int64_t pages_;
};

// Nothing of the run was stored: its stats count no work, they only say why.
void lose_run(MatchRunStats& stats, std::string cause) {
  stats.auto_matched = 0;
  stats.ambiguous = 0;
  stats.no_candidate = 0;
  stats.details.clear();
  stats.linked.clear();
  stats.no_candidates.clear();
  stats.failed = std::move(cause);
}

std::string invoice_label(const Invoice& inv) {
  return "Invoice #" + (inv.pdf_number ? std::to_string(*inv.pdf_number) : std::string("None"));
}

// A movement that pays an invoice, by its link or by its status (a link whose invoice went keeps
// the status).
bool is_linked(const BankTransaction& txn) {
  return txn.matched_invoice_id || txn.match_status == "auto" || txn.match_status == "manual";
}

// The invoice a linked movement pays, as the messages name it.
std::string linked_label(Session& s, const BankTransaction& txn) {
  if (!txn.matched_invoice_id) return "an invoice";
  const auto linked = invoices::get(s, *txn.matched_invoice_id);
  return linked ? invoice_label(*linked) : "invoice " + std::to_string(*txn.matched_invoice_id);
}

nlohmann::ordered_json date_or_null(const std::optional<Date>& d) {
  return d ? nlohmann::ordered_json(d->iso()) : nlohmann::ordered_json(nullptr);
}
nlohmann::ordered_json text_or_null(const Text& t) {
  return t ? nlohmann::ordered_json(*t) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// ---- Settings

template <typename T>
const T& MatchSettings::Value<T>::get() const {
  if (!value) throw MatchingError(error);
  return *value;
}

MatchSettings MatchSettings::load(Session& s) {
  MatchSettings m;
  auto read = [&s](std::string_view key) { return read_setting(s, key); };
  m.tolerance_ = read_tolerance("match_amount_tolerance", read("match_amount_tolerance"));
  m.window_ = read_window("match_date_window", read("match_date_window"));
  m.auto_threshold_ = read_fraction("match_auto_threshold", read("match_auto_threshold"));
  m.ambiguous_threshold_ = read_fraction("match_ambiguous_threshold", read("match_ambiguous_threshold"));
  m.gap_ = read_fraction("match_score_gap", read("match_score_gap"));
  m.w_date_ = read_fraction("match_w_date", read("match_w_date"));
  m.w_name_ = read_fraction("match_w_name", read("match_w_name"));
  m.manual_only_ = setting_flag_on(read("match_manual_only"));
  return m;
}

const Decimal& MatchSettings::amount_tolerance() const {
  return tolerance_.get();
}
std::int64_t MatchSettings::date_window() const {
  return window_.get();
}
double MatchSettings::auto_threshold() const {
  return auto_threshold_.get();
}
double MatchSettings::ambiguous_threshold() const {
  return ambiguous_threshold_.get();
}
double MatchSettings::score_gap() const {
  return gap_.get();
}
double MatchSettings::w_date() const {
  return w_date_.get();
}
double MatchSettings::w_name() const {
  return w_name_.get();
}

// ---- Scores and windows

double round3(double x) {
  if (!std::isfinite(x)) return x;
  // printf rounds the exact binary value correctly, halves to even; strtod gives the nearest double.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.3f", x);
  return parse_c_double(buf);
}

CentsWindow amount_window(Money amount, const Decimal& tolerance) {
  // Whole cents c with c ≥ a − 100·t and c ≤ a + 100·t are exactly a ∓ floor(100·t), for a
  // tolerance of either sign. Past 10^13 cents the window holds every storable amount or none, so
  // the floor is clamped there.
  constexpr std::int64_t kClamp = 10'000'000'000'000;
  const std::string& digits = tolerance.coefficient();
  const std::int64_t shift = tolerance.exponent() + 2;  // 100·t = digits × 10^shift
  std::int64_t whole = 0;
  bool has_fraction = false;
  if (digits != "0") {
    const auto len = static_cast<std::int64_t>(digits.size());
    const std::int64_t whole_len = len + shift;  // digits before the point
    if (whole_len > 14) {
      whole = kClamp;
    } else {
      for (std::int64_t i = 0; i < whole_len; ++i) {
        whole = whole * 10 + (i < len ? digits[static_cast<std::size_t>(i)] - '0' : 0);
      }
      for (std::int64_t i = std::max<std::int64_t>(whole_len, 0); i < len; ++i) {
        has_fraction = has_fraction || digits[static_cast<std::size_t>(i)] != '0';
      }
      whole = std::min(whole, kClamp);
    }
  }
  const std::int64_t floor100 = tolerance.negative() ? -(whole + (has_fraction ? 1 : 0)) : whole;
  return {amount.cents() - floor100, amount.cents() + floor100};
}

std::optional<double> _score_date(const std::optional<Date>& invoice_date, const std::optional<Date>& bank_date,
                                  std::int64_t window) {
  if (!invoice_date || !bank_date) return std::nullopt;
  const std::int64_t d = bank_date->days_since_1970() - invoice_date->days_since_1970();
  if (d < -kEarliestDaysBeforeInvoice || d > window) return std::nullopt;
  if (window == 0) {
    throw MatchingError(
        "match_date_window is 0, so a payment on or up to 5 days before the invoice date cannot be scored "
        "(the date score divides by the window)");
  }
  const double score = 1.0 - static_cast<double>(d < 0 ? -d : d) / static_cast<double>(window);
  return std::max(0.0, score);
}

namespace {
// The compared form of a reason or company name: trimmed and upper-cased; empty when absent.
std::string name_form(const std::optional<std::string>& text) {
  return text && !text->empty() ? to_upper(trim(*text)) : std::string();
}
double name_score_of_forms(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return 0.0;
  return fuzzy::token_sort_ratio(a, b) / 100.0;
}
}  // namespace

double _score_name(const std::optional<std::string>& reason, const std::optional<std::string>& company_name) {
  return name_score_of_forms(name_form(reason), name_form(company_name));
}

// ---- Candidates

std::vector<MatchCandidate> _find_candidates(const MatchSettings& settings, invoices::AmountWindowQuery& window,
                                             const BankTransaction& txn) {
  const Decimal& tolerance = settings.amount_tolerance();
  const std::int64_t days = settings.date_window();
  const double threshold = settings.ambiguous_threshold();
  const double w_date = settings.w_date();
  const double w_name = settings.w_name();

  const CentsWindow bounds = amount_window(txn.amount, tolerance);
  std::vector<MatchCandidate> out;
  if (bounds.low > bounds.high) return out;
  const std::optional<Date> bank_date = txn.bank_date();
  const std::string reason = name_form(txn.reason);
  for (invoices::MatchableInvoice& inv : window.run(bounds.low, bounds.high)) {
    const auto date_score = _score_date(inv.invoice_date, bank_date, days);
    if (!date_score) continue;
    // With no weight on the name (the default) the likeness cannot change the decision, so it is
    // worked out only for the invoices kept; 0 × a score in 0…1 adds exactly nothing.
    std::optional<double> name_score;
    if (w_name != 0.0) name_score = name_score_of_forms(reason, name_form(inv.company_name));
    const double combined = w_date * *date_score + (name_score ? w_name * *name_score : 0.0);
    if (!(combined >= threshold)) continue;
    if (!name_score) name_score = name_score_of_forms(reason, name_form(inv.company_name));
    const Money total = inv.total_amount;
    out.push_back({std::move(inv), round3(*date_score), round3(*name_score), round3(combined), "total", total});
  }
  std::stable_sort(out.begin(), out.end(), [](const MatchCandidate& a, const MatchCandidate& b) {
    return a.combined_score > b.combined_score;
  });
  return out;
}

std::vector<MatchCandidate> _find_candidates(Session& s, const BankTransaction& txn) {
  const MatchSettings settings = MatchSettings::load(s);
  invoices::AmountWindowQuery window(s);
  return _find_candidates(settings, window, txn);
}

void _apply_match(Session& s, const BankTransaction& txn, std::int64_t invoice_id, double confidence,
                  std::string_view status) {
  // The link settles what is left of the invoice's total.
  const auto inv = invoices::get(s, invoice_id);
  const Money total = inv && inv->total_amount ? *inv->total_amount : Money();
  const Money part = total - payment_parts::allocated(s, invoice_id);
  const bool exact = part.abs() == txn.amount;
  payment_parts::add(s, txn.id, invoice_id, part, exact ? kBasisTotal : kBasisDifference);
  bank_transactions::set_match(s, txn.id, invoice_id, confidence, status);
  invoices::mark_matched(s, invoice_id, txn.bank_date());
}

MatchDetail _detail(const BankTransaction& txn, std::vector<MatchCandidate> candidates) {
  MatchDetail d;
  d.txn_id = txn.id;
  d.bank_date = txn.bank_date();
  d.amount = txn.amount;
  d.reason = txn.reason;
  d.movement = txn.movement_type;
  d.candidates = std::move(candidates);
  return d;
}

nlohmann::ordered_json MatchCandidate::to_json() const {
  nlohmann::ordered_json j;
  j["invoice_id"] = invoice.id;
  j["pdf_number"] = invoice.pdf_number;
  j["company_name"] = text_or_null(invoice.company_name);
  j["invoice_date"] = date_or_null(invoice.invoice_date);
  j["total_amount"] = invoice.total_amount.to_string();
  j["date_score"] = date_score;
  j["name_score"] = name_score;
  j["combined_score"] = combined_score;
  j["basis"] = basis;
  return j;
}

nlohmann::ordered_json GroupMovement::to_json() const {
  nlohmann::ordered_json j;
  j["txn_id"] = txn_id;
  j["bank_date"] = date_or_null(bank_date);
  j["amount"] = amount.to_string();
  j["reason"] = text_or_null(reason);
  return j;
}

nlohmann::ordered_json MatchGroup::to_json() const {
  nlohmann::ordered_json j;
  j["kind"] = kind;
  j["basis"] = basis;
  j["combined_score"] = combined_score;
  j["supplier_named"] = supplier_named;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  nlohmann::ordered_json invoice_ids = nlohmann::ordered_json::array();
  for (const auto& c : invoices) {
    auto one = c.to_json();
    one["amount"] = c.part.to_string();
    list.push_back(std::move(one));
    invoice_ids.push_back(c.invoice.id);
  }
  j["invoices"] = std::move(list);
  nlohmann::ordered_json moves = nlohmann::ordered_json::array();
  nlohmann::ordered_json txn_ids = nlohmann::ordered_json::array();
  for (const auto& m : movements) {
    moves.push_back(m.to_json());
    txn_ids.push_back(m.txn_id);
  }
  j["movements"] = std::move(moves);
  j["txn_ids"] = std::move(txn_ids);
  j["invoice_ids"] = std::move(invoice_ids);
  return j;
}

nlohmann::ordered_json MatchDetail::to_json(bool with_movement) const {
  nlohmann::ordered_json j;
  j["txn_id"] = txn_id;
  j["bank_date"] = date_or_null(bank_date);
  j["amount"] = amount.to_string();
  j["reason"] = text_or_null(reason);
  if (with_movement) j["movement"] = text_or_null(movement);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& c : candidates) list.push_back(c.to_json());
  j["candidates"] = std::move(list);
  nlohmann::ordered_json group_list = nlohmann::ordered_json::array();
  for (const auto& g : groups) group_list.push_back(g.to_json());
  j["groups"] = std::move(group_list);
  return j;
}

// ---- Operations

namespace {

bool outgoing(const BankTransaction& t) {
  return t.original_amount ? t.original_amount->cents() < 0 : true;
}

GroupMovement as_group_movement(const BankTransaction& t) {
  return {t.id, t.bank_date(), t.original_amount ? *t.original_amount : -t.amount, t.reason};
}

// The candidates by total, without the links the user undid and without invoices paid in part
// (those are offered by their rest).
void drop_unwanted(std::vector<MatchCandidate>& candidates, const BankTransaction& txn, const ExtendedSearch& ext) {
  std::erase_if(candidates, [&](const MatchCandidate& c) {
    return ext.rejected(txn.id, c.invoice.id) || ext.part_paid(c.invoice.id);
  });
}

// Links a group in one step: every invoice of a payment of several, or every instalment of one
// invoice. Each part settles what its invoice has open; the last instalment settles the rest.
void link_group(RunWrites& writes, const MatchGroup& g, double score) {
  Session& s = writes.session();
  writes.atomically([&] {
    if (g.kind == "instalments") {
      const MatchCandidate& inv = g.invoices.front();
      const std::int64_t sign = inv.part.cents() < 0 ? -1 : 1;
      std::int64_t rest = inv.part.cents() * sign;
      for (std::size_t k = 0; k < g.movements.size(); ++k) {
        const GroupMovement& m = g.movements[k];
        const std::int64_t own = m.amount.cents() < 0 ? -m.amount.cents() : m.amount.cents();
        const std::int64_t part = k + 1 == g.movements.size() ? rest : std::min(own, rest);
        rest -= part;
        payment_parts::add(s, m.txn_id, inv.invoice.id, Money::from_cents(part * sign), g.basis);
        bank_transactions::set_match(s, m.txn_id, inv.invoice.id, score, "auto");
      }
      payment_parts::refresh_invoice(s, inv.invoice.id);
      return;
    }
    const GroupMovement& m = g.movements.front();
    std::int64_t first = 0;
    for (const MatchCandidate& c : g.invoices) {
      payment_parts::add(s, m.txn_id, c.invoice.id, c.part, g.basis);
      payment_parts::refresh_invoice(s, c.invoice.id);
      if (first == 0 || c.invoice.id < first) first = c.invoice.id;
    }
    bank_transactions::set_match(s, m.txn_id, first, score, "auto");
  });
}

}  // namespace

MatchRunStats run_matching(Session& s) {
  std::lock_guard lock(matching_lock());
  MatchRunStats stats;
  auto log = logger("bank_matcher");
  std::optional<LargerPageCache> cache;  // kept up to the commit
  try {
    cache.emplace(s.write());
    const MatchSettings settings = MatchSettings::load(s);
    double auto_threshold = 0;
    double gap = 0;
    try {
      auto_threshold = settings.auto_threshold();
      gap = settings.score_gap();
    } catch (const MatchingError& e) {
      s.rollback();
      stats.refused = e.what();
      stats.errors.emplace_back(e.what());
      log->error("Matching run refused: {}", e.what());
      return stats;
    }

    std::vector<BankTransaction> movements = bank_transactions::awaiting_matching(s);
    // Refunds of credit notes are looked at too; they keep their place in id order.
    std::vector<BankTransaction> refunds = bank_transactions::refunds_awaiting_matching(s);
    if (!refunds.empty()) {
      movements.insert(movements.end(), std::make_move_iterator(refunds.begin()),
                       std::make_move_iterator(refunds.end()));
      std::sort(movements.begin(), movements.end(),
                [](const BankTransaction& a, const BankTransaction& b) { return a.id < b.id; });
    }
    invoices::AmountWindowQuery window(s);
    RunWrites writes(s);
    ExtendedSearch ext(s, settings, movements);
    // First the pass on totals alone, in id order; then, for the movements it left
    // without any candidate, the other bases and the groups. A group is made only of movements and
    // invoices that the totals left over, so it never takes what a total would have paired.
    std::vector<const BankTransaction*> leftovers;
    for (const BankTransaction& txn : movements) {
      if (!outgoing(txn)) {
        leftovers.push_back(&txn);
        continue;
      }
      try {
        std::vector<MatchCandidate> candidates = _find_candidates(settings, window, txn);
        drop_unwanted(candidates, txn, ext);
        if (candidates.empty()) {
          leftovers.push_back(&txn);
          continue;
        }
        const double best = candidates[0].combined_score;
        const bool clear_lead =
            candidates.size() >= 2 && best >= auto_threshold && best - candidates[1].combined_score >= gap;
        const bool only_one = candidates.size() == 1 && best >= auto_threshold;
        if (!settings.manual_only() && (only_one || clear_lead)) {
          const MatchCandidate& c = candidates[0];
          writes.link(txn, c.invoice.id, c.part, kBasisTotal, best, "auto");
          ext.invoice_taken(c.invoice.id);
          ext.movement_taken(txn.id);
          ++stats.auto_matched;
          stats.linked.push_back({as_group_movement(txn), best, std::string(kBasisTotal), {}});
          continue;
        }
        writes.set_status(txn, "ambiguous");
        ++stats.ambiguous;
        stats.details.push_back(_detail(txn, std::move(candidates)));
      } catch (const std::exception& e) {
        stats.errors.push_back("Txn " + std::to_string(txn.id) + ": " + e.what());
        log->error("Matching error for txn {}: {}", txn.id, e.what());
      }
    }

    // Where each movement of the second pass was counted, so that an instalment linked later
    // with another is counted once.
    std::map<std::int64_t, char> counted;
    auto recount = [&](std::int64_t txn_id) {
      const auto it = counted.find(txn_id);
      if (it == counted.end()) return;
      if (it->second == 'n') {
        --stats.no_candidate;
        std::erase_if(stats.no_candidates, [&](const GroupMovement& m) { return m.txn_id == txn_id; });
      } else {
        --stats.ambiguous;
        std::erase_if(stats.details, [&](const MatchDetail& d) { return d.txn_id == txn_id; });
      }
      counted.erase(it);
    };
    for (const BankTransaction* left : leftovers) {
      const BankTransaction& txn = *left;
      if (ext.movement_was_taken(txn.id)) continue;
      const bool pays = outgoing(txn);
      try {
        // A group is linked without the user only when it is the one candidate of any kind and
        // its score passes the rule for automatic links.
        std::vector<MatchCandidate> others = ext.other_bases(txn);
        std::vector<MatchGroup> groups = ext.groups(txn);
        const std::size_t n = others.size() + groups.size();
        if (n == 0) {
          if (pays) {
            writes.set_status(txn, "no_candidate");
            ++stats.no_candidate;
            counted[txn.id] = 'n';
            stats.no_candidates.push_back(as_group_movement(txn));
          }
          continue;
        }
        const double score = others.empty() ? groups[0].combined_score : others[0].combined_score;
        const bool vouched = !others.empty() || groups[0].supplier_named;
        if (!settings.manual_only() && n == 1 && vouched && score >= auto_threshold) {
          if (!others.empty()) {
            const MatchCandidate& c = others[0];
            writes.link(txn, c.invoice.id, c.part, c.basis, score, "auto");
            ext.invoice_taken(c.invoice.id);
            ext.movement_taken(txn.id);
            ++stats.auto_matched;
            stats.linked.push_back({as_group_movement(txn), score, c.basis, {}});
          } else {
            const MatchGroup& g = groups[0];
            link_group(writes, g, score);
            for (const auto& c : g.invoices) ext.invoice_taken(c.invoice.id);
            RunLink report{as_group_movement(txn), score, g.basis, {}};
            for (const auto& m : g.movements) {
              ext.movement_taken(m.txn_id);
              if (m.txn_id == txn.id) continue;
              recount(m.txn_id);
              report.other_movements.push_back(m.txn_id);
            }
            stats.auto_matched += static_cast<int>(g.movements.size());
            stats.linked.push_back(std::move(report));
          }
          continue;
        }
        writes.set_status(txn, "ambiguous");
        ++stats.ambiguous;
        counted[txn.id] = 'a';
        MatchDetail d = _detail(txn, std::move(others));
        d.groups = std::move(groups);
        stats.details.push_back(std::move(d));
      } catch (const std::exception& e) {
        stats.errors.push_back("Txn " + std::to_string(txn.id) + ": " + e.what());
        log->error("Matching error for txn {}: {}", txn.id, e.what());
      }
    }

  } catch (const std::exception& e) {
    // Reading the movements or preparing the window query failed: nothing was decided.
    s.rollback();
    stats.errors.push_back(std::string("Matching failed: ") + e.what());
    log->error("Matching run failed: {}", e.what());
    lose_run(stats, e.what());
    return stats;
  }
  try {
    s.commit();
  } catch (const std::exception& e) {
    s.rollback();
    stats.errors.push_back(std::string("DB commit failed: ") + e.what());
    log->error("Matching run commit failed: {}", e.what());
    lose_run(stats, stats.errors.back());
  }
  return stats;
}

MatchOutcome confirm_match(Session& s, std::int64_t txn_id, std::int64_t invoice_id) {
  std::lock_guard lock(matching_lock());
  auto refuse = [&s](std::string message) {
    s.rollback();
    return MatchOutcome{false, std::move(message)};
  };
  try {
    s.write();
    const auto txn = bank_transactions::get(s, txn_id);
    if (!txn) return refuse("Bank transaction " + std::to_string(txn_id) + " not found.");
    const auto invoice = invoices::get(s, invoice_id);
    if (!invoice) return refuse("Invoice " + std::to_string(invoice_id) + " not found.");
    if (invoice->reconciliation_status == "matched") {
      return refuse(invoice_label(*invoice) + " is already matched to another transaction.");
    }
    // A page shown before the user dismissed the movement elsewhere still offers its candidates.
    if (txn->match_status == "dismissed") {
      return refuse("Bank transaction " + std::to_string(txn_id) +
                    " was dismissed; a dismissed transaction cannot be matched.");
    }
    // Moving a link would leave the earlier invoice marked paid by nothing; its earlier payment
    // date and review state are gone, so it cannot be released either.
    if (is_linked(*txn)) {
      return refuse("Bank transaction " + std::to_string(txn_id) + " is already matched to " + linked_label(s, *txn) +
                    ".");
    }
    _apply_match(s, *txn, invoice->id, 1.0, "manual");
    s.commit();
    return {true, "Matched bank txn \u2192 " + invoice_label(*invoice) + "."};
  } catch (const std::exception& e) {
    s.rollback();
    logger("bank_matcher")->error("Confirming txn {} with invoice {} failed: {}", txn_id, invoice_id, e.what());
    return {false, std::string("DB error: ") + e.what()};
  }
}

MatchOutcome dismiss_transaction(Session& s, std::int64_t txn_id) {
  std::lock_guard lock(matching_lock());
  try {
    s.write();
    const auto txn = bank_transactions::get(s, txn_id);
    std::optional<std::string> refusal;
    if (!txn) {
      refusal = "Transaction " + std::to_string(txn_id) + " not found.";
    } else if (is_linked(*txn)) {
      // Dismissing it would leave its invoice paid by a movement that pays nothing.
      refusal = "Transaction " + std::to_string(txn_id) + " is matched to " + linked_label(s, *txn) +
                "; a matched transaction cannot be dismissed.";
    } else if (txn->match_status == "dismissed") {
      refusal = "Transaction " + std::to_string(txn_id) + " is already dismissed.";
    }
    if (refusal) {
      s.rollback();
      return {false, std::move(*refusal)};
    }
    bank_transactions::set_status(s, txn_id, "dismissed");
    s.commit();
    return {true, "Transaction dismissed."};
  } catch (const std::exception& e) {
    s.rollback();
    logger("bank_matcher")->error("Dismissing txn {} failed: {}", txn_id, e.what());
    return {false, std::string("DB error: ") + e.what()};
  }
}

AmbiguousList get_ambiguous_transactions(Session& s) {
  AmbiguousList list;
  const std::vector<BankTransaction> movements = bank_transactions::with_status(s, "ambiguous");
  if (movements.empty()) return list;
  const MatchSettings settings = MatchSettings::load(s);
  invoices::AmountWindowQuery window(s);
  try {
    // The other bases and the groups are searched for the movements no total fits, as the run
    // does: only those movements' dates set the invoices read for them.
    std::vector<MatchDetail> details;
    std::vector<BankTransaction> without_total;
    const ExtendedSearch filter(s, settings, {});
    for (const BankTransaction& txn : movements) {
      std::vector<MatchCandidate> candidates;
      if (outgoing(txn)) {
        candidates = _find_candidates(settings, window, txn);
        drop_unwanted(candidates, txn, filter);
      }
      if (candidates.empty()) without_total.push_back(txn);
      details.push_back(_detail(txn, std::move(candidates)));
    }
    if (!without_total.empty()) {
      ExtendedSearch ext(s, settings, without_total);
      ext.allow_partners(without_total);
      std::size_t k = 0;
      for (MatchDetail& d : details) {
        if (k >= without_total.size() || without_total[k].id != d.txn_id) continue;
        d.candidates = ext.other_bases(without_total[k]);
        d.groups = ext.groups(without_total[k]);
        ++k;
      }
    }
    list.transactions = std::move(details);
  } catch (const MatchingError& e) {
    list.transactions.clear();
    list.error = e.what();
  }
  return list;
}

nlohmann::ordered_json payment_link_json(Session& s, const Invoice& invoice) {
  const auto txn = invoices::bank_transaction(s, invoice);
  if (!txn) return nullptr;
  nlohmann::ordered_json j;
  j["txn_id"] = txn->id;
  j["bank_date"] = date_or_null(txn->bank_date());
  j["amount"] = txn->amount.to_string();
  j["reason"] = text_or_null(txn->reason);
  j["movement"] = text_or_null(txn->movement_type);
  j["match_status"] = text_or_null(txn->match_status);
  j["match_confidence"] = txn->match_confidence ? nlohmann::ordered_json(*txn->match_confidence) : nullptr;
  j["import_batch"] = text_or_null(txn->import_batch);
  return j;
}

}  // namespace fenra
