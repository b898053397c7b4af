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
constexpr std::size_t kMostTries = 40'000;
constexpr std::size_t kMostGroups = 5;
constexpr std::size_t kMostPartners = 20;
// Two bank reasons name the same payee when they are at least this alike (0–100) and long enough
// for the likeness to mean something: "R4" and "R41" are alike but name nobody.
constexpr double kSamePayee = 85.0;
constexpr std::size_t kShortestPayee = 6;
constexpr std::int64_t kEarliestDaysBefore = 5;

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

GroupMovement group_movement(const BankTransaction& t) {
  return {t.id, t.bank_date(), t.original_amount ? *t.original_amount : -t.amount, t.reason};
}

}  // namespace

ExtendedSearch::ExtendedSearch(Session& s, const MatchSettings& settings,
                               const std::vector<BankTransaction>& movements)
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
  SQLite::Statement st(s.read(),
                       "SELECT DISTINCT a.invoice_id FROM payment_allocations a JOIN invoices i ON i.id = a.invoice_id "
                       "WHERE i.reconciliation_status IS NOT 'matched'");
  while (st.executeStep()) part_paid_.insert(st.getColumn(0).getInt64());
}

bool ExtendedSearch::rejected(std::int64_t txn_id, std::int64_t invoice_id) const {
  return !rejections_.empty() && rejections_.count({txn_id, invoice_id}) != 0;
}

void ExtendedSearch::invoice_taken(std::int64_t invoice_id) {
  const auto it = pool_by_id_.find(invoice_id);
  if (it != pool_by_id_.end()) pool_[static_cast<std::size_t>(it->second)].taken = true;
  part_paid_.erase(invoice_id);
}

void ExtendedSearch::movement_taken(std::int64_t txn_id) {
  taken_movements_.insert(txn_id);
}

void ExtendedSearch::load() {
  if (loaded_) return;
  loaded_ = true;
  if (!first_day_) return;
  const std::int64_t window = settings_.date_window();
  const Date from = Date::from_days(first_day_->days_since_1970() - std::max<std::int64_t>(window, 0));
  const Date to = Date::from_days(last_day_->days_since_1970() + kEarliestDaysBefore);
  // The amount due is looked for only in notes that name it: parsing every note would cost more
  // than the whole search.
  SQLite::Statement st(
      session_.read(),
      "SELECT i.id, i.pdf_number, i.company_name, i.vat_number, i.invoice_date, i.total_amount, i.irpf_retention, "
      "COALESCE((SELECT SUM(a.amount) FROM payment_allocations a WHERE a.invoice_id = i.id), 0), "
      "CASE WHEN instr(i.extraction_notes, '\"amount_due\"') > 0 AND json_valid(i.extraction_notes) "
      "THEN json_extract(i.extraction_notes, '$.amount_due') END "
      "FROM invoices i WHERE i.invoice_date BETWEEN ? AND ? AND i.reconciliation_status IS NOT 'matched' "
      "AND i.total_amount IS NOT NULL AND i.total_amount != 0 ORDER BY i.invoice_date, i.id");
  st.bind(1, from.iso());
  st.bind(2, to.iso());
  std::unordered_map<std::string, int> suppliers;
  while (st.executeStep()) {
    PoolInvoice p;
    p.inv.id = st.getColumn(0).getInt64();
    p.inv.pdf_number = st.getColumn(1).isNull() ? 0 : st.getColumn(1).getInt64();
    if (!st.getColumn(2).isNull()) p.inv.company_name = st.getColumn(2).getString();
    const auto date = Date::from_iso(st.getColumn(4).getString());
    if (!date) continue;
    p.inv.invoice_date = date;
    p.days = date->days_since_1970();
    const std::int64_t total = st.getColumn(5).getInt64();
    p.inv.total_amount = Money::from_cents(total);
    p.out = total > 0;
    p.allocated = magnitude(st.getColumn(7).getInt64());
    p.open = magnitude(total) - p.allocated;
    if (p.open <= 0) continue;
    std::optional<std::string> vat;
    if (!st.getColumn(3).isNull()) vat = st.getColumn(3).getString();
    const std::string key = supplier_key(vat, p.inv.company_name);
    if (!key.empty()) p.supplier = suppliers.emplace(key, static_cast<int>(suppliers.size())).first->second;
    const int index = static_cast<int>(pool_.size());
    const int side = p.out ? 0 : 1;
    by_open_[side].emplace_back(p.open, index);
    if (p.allocated == 0 && !st.getColumn(6).isNull() && st.getColumn(6).getInt64() != 0) {
      const std::int64_t net = magnitude(total) - magnitude(st.getColumn(6).getInt64());
      if (net > 0) by_net_[side].emplace_back(net, index);
    }
    if (p.allocated == 0 && !st.getColumn(8).isNull()) {
      try {
        if (auto due = Money::parse(st.getColumn(8).getString()); due && magnitude(due->cents()) != p.open) {
          by_due_[side].emplace_back(magnitude(due->cents()), index);
        }
      } catch (const std::exception&) {
        // An amount due beyond any storable amount fits no payment.
      }
    }
    pool_by_id_.emplace(p.inv.id, index);
    pool_.push_back(std::move(p));
  }
  for (int side = 0; side < 2; ++side) {
    std::sort(by_open_[side].begin(), by_open_[side].end());
    std::sort(by_net_[side].begin(), by_net_[side].end());
    std::sort(by_due_[side].begin(), by_due_[side].end());
  }

  // Partners for instalments: movements that still wait, in date order.
  SQLite::Statement m(session_.read(), "SELECT " + bank_transaction_select_list() +
                                           " FROM bank_transactions WHERE match_status IN "
                                           "('unmatched', 'no_candidate', 'ambiguous') AND amount != 0");
  while (m.executeStep()) {
    const BankTransaction t = bank_transactions::from_row(m);
    const auto d = t.bank_date();
    if (!d) continue;
    partners_.push_back({t.id, d->days_since_1970(), t.amount.cents(), outgoing(t), name_form(t.reason), group_movement(t)});
  }
  std::sort(partners_.begin(), partners_.end(),
            [](const Partner& a, const Partner& b) { return std::tie(a.days, a.id) < std::tie(b.days, b.id); });
}

template <class F>
void ExtendedSearch::each_in(const Index& index, std::int64_t low, std::int64_t high, F&& f) const {
  auto it = std::lower_bound(index.begin(), index.end(), std::make_pair(low, -1));
  for (; it != index.end() && it->first <= high; ++it) f(pool_[static_cast<std::size_t>(it->second)]);
}

std::optional<MatchCandidate> ExtendedSearch::scored(const BankTransaction& txn, const std::optional<Date>& bank_date,
                                                     const PoolInvoice& p, std::string_view basis,
                                                     std::int64_t part) const {
  if (p.taken || rejected(txn.id, p.inv.id)) return std::nullopt;
  const auto date_score = _score_date(p.inv.invoice_date, bank_date, settings_.date_window());
  if (!date_score) return std::nullopt;
  const double name_score = _score_name(txn.reason, p.inv.company_name);
  const double combined = settings_.w_date() * *date_score + settings_.w_name() * name_score;
  if (!(combined >= settings_.ambiguous_threshold())) return std::nullopt;
  MatchCandidate c;
  c.invoice = p.inv;
  c.date_score = round3(*date_score);
  c.name_score = round3(name_score);
  c.combined_score = round3(combined);
  c.basis = std::string(basis);
  c.part = Money::from_cents(p.out ? part : -part);
  return c;
}

std::vector<MatchCandidate> ExtendedSearch::other_bases(const BankTransaction& txn) {
  load();
  std::vector<MatchCandidate> out;
  const auto bounds = amount_window(txn.amount, settings_.amount_tolerance());
  if (bounds.low > bounds.high) return out;
  const int side = outgoing(txn) ? 0 : 1;
  const auto bank_date = txn.bank_date();
  std::set<std::int64_t> seen;
  auto add = [&](const PoolInvoice& p, std::string_view basis, std::int64_t part) {
    if (seen.count(p.inv.id)) return;
    if (auto c = scored(txn, bank_date, p, basis, part)) {
      seen.insert(p.inv.id);
      out.push_back(std::move(*c));
    }
  };
  each_in(by_open_[side], bounds.low, bounds.high, [&](const PoolInvoice& p) {
    // Payments by their total are the specified search's; here only rests and refunds.
    if (p.allocated > 0) {
      add(p, kBasisRemaining, p.open);
    } else if (side == 1) {
      add(p, kBasisTotal, p.open);
    }
  });
  each_in(by_net_[side], bounds.low, bounds.high, [&](const PoolInvoice& p) { add(p, kBasisNet, p.open); });
  each_in(by_due_[side], bounds.low, bounds.high, [&](const PoolInvoice& p) { add(p, kBasisDue, p.open); });
  std::stable_sort(out.begin(), out.end(), [](const MatchCandidate& a, const MatchCandidate& b) {
    return a.combined_score > b.combined_score;
  });
  return out;
}

std::vector<MatchGroup> ExtendedSearch::groups(const BankTransaction& txn) {
  load();
  std::vector<MatchGroup> out;
  if (!txn.bank_date() || txn.amount.is_zero()) return out;
  invoice_groups(txn, out);
  instalments(txn, out);
  std::stable_sort(out.begin(), out.end(),
                   [](const MatchGroup& a, const MatchGroup& b) { return a.combined_score > b.combined_score; });
  if (out.size() > kMostGroups) out.resize(kMostGroups);
  return out;
}

void ExtendedSearch::invoice_groups(const BankTransaction& txn, std::vector<MatchGroup>& out) {
  const auto bounds = amount_window(txn.amount, settings_.amount_tolerance());
  if (bounds.low > bounds.high || bounds.high <= 0) return;
  const bool side_out = outgoing(txn);
  const auto bank_date = txn.bank_date();
  const std::int64_t day = bank_date->days_since_1970();
  const std::int64_t window = settings_.date_window();
  // Invoices dated from `window` days before the payment to 5 days after it.
  auto first = std::lower_bound(pool_.begin(), pool_.end(), day - window,
                                [](const PoolInvoice& p, std::int64_t d) { return p.days < d; });
  std::unordered_map<int, std::vector<int>> buckets;
  for (auto it = first; it != pool_.end() && it->days <= day + kEarliestDaysBefore; ++it) {
    const PoolInvoice& p = *it;
    if (p.taken || p.out != side_out || p.allocated != 0 || p.supplier < 0 || p.open >= bounds.high) continue;
    buckets[p.supplier].push_back(static_cast<int>(it - pool_.begin()));
  }
  std::size_t tries = 0;
  std::vector<int> keys;
  for (const auto& [key, items] : buckets) {
    if (items.size() >= 2) keys.push_back(key);
  }
  std::sort(keys.begin(), keys.end());  // the same answer on every call
  for (const int key : keys) {
    std::vector<int> items = buckets[key];
    std::int64_t all = 0;
    for (int i : items) all += pool_[static_cast<std::size_t>(i)].open;
    if (all < bounds.low) continue;
    // The latest invoices before the payment are the likeliest to be what it pays.
    if (items.size() > kInvoicesPerSupplier) {
      std::sort(items.begin(), items.end(), [&](int a, int b) {
        return std::abs(pool_[static_cast<std::size_t>(a)].days - day) <
               std::abs(pool_[static_cast<std::size_t>(b)].days - day);
      });
      items.resize(kInvoicesPerSupplier);
    }
    std::sort(items.begin(), items.end(), [&](int a, int b) {
      return pool_[static_cast<std::size_t>(a)].open > pool_[static_cast<std::size_t>(b)].open;
    });
    std::vector<std::int64_t> suffix(items.size() + 1, 0);
    for (std::size_t i = items.size(); i-- > 0;) suffix[i] = suffix[i + 1] + pool_[static_cast<std::size_t>(items[i])].open;
    std::vector<int> chosen;
    std::vector<std::vector<int>> found;
    auto search = [&](auto&& self, std::size_t start, std::int64_t sum) -> void {
      for (std::size_t k = start; k < items.size(); ++k) {
        if (++tries > kMostTries || found.size() >= kMostGroups) return;
        // Larger values first: past this point even all the rest cannot reach the payment.
        if (sum + suffix[k] < bounds.low) return;
        const std::int64_t v = pool_[static_cast<std::size_t>(items[k])].open;
        if (sum + v > bounds.high) continue;
        chosen.push_back(items[k]);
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
        return std::tie(pa.days, pa.inv.id) < std::tie(pb.days, pb.inv.id);
      });
      for (int i : by_date) {
        const PoolInvoice& p = pool_[static_cast<std::size_t>(i)];
        auto c = scored(txn, bank_date, p, kBasisGroup, p.open);
        if (!c) {
          fits = false;
          break;
        }
        g.combined_score = std::min(g.combined_score, c->combined_score);
        g.invoices.push_back(std::move(*c));
      }
      if (!fits) continue;
      g.movements.push_back(group_movement(txn));
      out.push_back(std::move(g));
    }
    if (tries > kMostTries || out.size() >= kMostGroups) return;
  }
}

void ExtendedSearch::instalments(const BankTransaction& txn, std::vector<MatchGroup>& out) {
  const bool side_out = outgoing(txn);
  const int side = side_out ? 0 : 1;
  const std::int64_t day = txn.bank_date()->days_since_1970();
  const std::int64_t window = settings_.date_window();
  const std::string name = name_form(txn.reason);
  if (name.size() < kShortestPayee) return;
  // Other payments to the same payee, close enough in time to pay one invoice with this one.
  const std::int64_t span = std::max<std::int64_t>(window, 0) + kEarliestDaysBefore;
  auto first = std::lower_bound(partners_.begin(), partners_.end(), day - span,
                                [](const Partner& p, std::int64_t d) { return p.days < d; });
  std::vector<const Partner*> alike;
  for (auto it = first; it != partners_.end() && it->days <= day + span; ++it) {
    if (it->id == txn.id || it->out != side_out || it->name.size() < kShortestPayee || taken_movements_.count(it->id)) {
      continue;
    }
    if (fuzzy::token_sort_ratio(name, it->name) < kSamePayee) continue;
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
  auto try_sum = [&](std::vector<const Partner*> others) {
    std::int64_t sum = own;
    for (const auto* p : others) sum += p->cents;
    const auto bounds = amount_window(Money::from_cents(sum), tolerance);
    each_in(by_open_[side], bounds.low, bounds.high, [&](const PoolInvoice& p) {
      if (found >= kMostGroups || p.taken || rejected(txn.id, p.inv.id)) return;
      MatchGroup g;
      g.kind = "instalments";
      g.basis = std::string(kBasisInstalments);
      // Each payment must fit the invoice's date, and the weakest sets the group's score.
      auto first_score = scored(txn, txn.bank_date(), p, kBasisInstalments, p.open);
      if (!first_score) return;
      double score = first_score->combined_score;
      for (const auto* o : others) {
        if (rejected(o->id, p.inv.id)) return;
        const auto ds = _score_date(p.inv.invoice_date, o->movement.bank_date, window);
        if (!ds) return;
        const double combined =
            settings_.w_date() * *ds + settings_.w_name() * _score_name(o->movement.reason, p.inv.company_name);
        if (!(combined >= settings_.ambiguous_threshold())) return;
        score = std::min(score, round3(combined));
      }
      g.combined_score = score;
      g.invoices.push_back(std::move(*first_score));
      g.movements.push_back(group_movement(txn));
      for (const auto* o : others) g.movements.push_back(o->movement);
      out.push_back(std::move(g));
      ++found;
    });
  };
  for (std::size_t a = 0; a < alike.size() && found < kMostGroups; ++a) {
    try_sum({alike[a]});
    for (std::size_t b = a + 1; b < alike.size() && found < kMostGroups; ++b) try_sum({alike[a], alike[b]});
  }
}

}  // namespace fenra
