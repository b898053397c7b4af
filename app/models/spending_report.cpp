#include "app/models/spending_report.hpp"

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <map>

#include "app/db/database.hpp"

namespace fenra {

namespace {

// SUM over 64-bit integers fails with "integer overflow" past 9.2e18 cents. Split at 10^9 cents,
// each part's sum stays within 64 bits up to nine billion rows, and the two join exactly in 128
// bits (SQLite's / and % truncate toward zero, so the parts of a credit note keep its sign).
std::string split_sums(const char* column) {
  const std::string c(column);
  return "COALESCE(SUM(" + c + " / 1000000000), 0), COALESCE(SUM(" + c + " % 1000000000), 0)";
}

CentSum joined(SQLite::Statement& st, int first) {
  return CentSum(st.getColumn(first).getInt64()) * 1000000000 + st.getColumn(first + 1).getInt64();
}

// The VAT ratio checked against each rate within half a percentage point, or within the half cent
// that rounding the VAT can move it on a small base. An invoice with no amount at all is -1:
// counted apart, in no column. VAT of exactly nothing is 0 % (exempt, or outside the tax).
constexpr const char* kRateCase =
    "CASE WHEN amount_excl_vat IS NULL AND vat_amount IS NULL AND total_amount IS NULL THEN -1 "
    "WHEN amount_excl_vat IS NULL OR vat_amount IS NULL OR amount_excl_vat = 0 THEN 4 "
    "WHEN vat_amount = 0 THEN 3 "
    "WHEN abs(vat_amount * 1000 - 210 * amount_excl_vat) <= max(5 * abs(amount_excl_vat), 500) THEN 0 "
    "WHEN abs(vat_amount * 1000 - 100 * amount_excl_vat) <= max(5 * abs(amount_excl_vat), 500) THEN 1 "
    "WHEN abs(vat_amount * 1000 - 40 * amount_excl_vat) <= max(5 * abs(amount_excl_vat), 500) THEN 2 "
    "ELSE 4 END";

constexpr const char* kHasAmount = "NOT (amount_excl_vat IS NULL AND vat_amount IS NULL AND total_amount IS NULL)";

}  // namespace

ReportSums& ReportSums::operator+=(const ReportSums& o) {
  count += o.count;
  base += o.base;
  vat += o.vat;
  withholding += o.withholding;
  total += o.total;
  return *this;
}

std::string_view vat_rate_words(VatRate rate) {
  switch (rate) {
    case VatRate::r21:
      return "21 %";
    case VatRate::r10:
      return "10 %";
    case VatRate::r4:
      return "4 %";
    case VatRate::r0:
      return "0 %";
    case VatRate::other:
      break;
  }
  return "Other";
}

std::string_view vat_rate_key(VatRate rate) {
  switch (rate) {
    case VatRate::r21:
      return "21";
    case VatRate::r10:
      return "10";
    case VatRate::r4:
      return "4";
    case VatRate::r0:
      return "0";
    case VatRate::other:
      break;
  }
  return "other";
}

std::string ReportScope::first_day() const {
  const Date start = *Date::from_ymd(year, 1, 1);
  return (from && *from > start ? *from : start).iso();
}

std::string ReportScope::last_day() const {
  const Date end = *Date::from_ymd(year, 12, 31);
  return (to && *to < end ? *to : end).iso();
}

namespace spending_report {

std::optional<int> latest_year(Session& s) {
  SQLite::Statement st(s.read(), "SELECT max(invoice_date) FROM invoices");
  if (!st.executeStep() || st.getColumn(0).isNull()) return std::nullopt;
  if (const auto d = Date::from_iso(st.getColumn(0).getString())) return d->year();
  return std::nullopt;
}

std::vector<int> years(Session& s) {
  // A DISTINCT over the year would read every date; a seek per year reads one entry of the index.
  std::vector<int> out;
  SQLite::Statement st(s.read(), "SELECT max(invoice_date) FROM invoices WHERE invoice_date < ?1");
  std::string below = "9999-99-99";
  for (;;) {
    st.reset();
    st.bind(1, below);
    if (!st.executeStep() || st.getColumn(0).isNull()) break;
    const auto d = Date::from_iso(st.getColumn(0).getString());
    if (!d) break;  // not a date the program writes: no year to show for it
    out.push_back(d->year());
    below = Date::from_ymd(d->year(), 1, 1)->iso();
  }
  return out;
}

YearReport year_report(Session& s, const ReportScope& scope) {
  SQLite::Statement st(s.read(), std::string("SELECT CAST(substr(invoice_date, 6, 2) AS INTEGER) AS m, ") + kRateCase +
                                     " AS r, COUNT(*), " + split_sums("amount_excl_vat") + ", " +
                                     split_sums("vat_amount") + ", " + split_sums("irpf_retention") + ", " +
                                     split_sums("total_amount") +
                                     " FROM invoices WHERE invoice_date >= ?1 AND invoice_date <= ?2 GROUP BY m, r");
  st.bind(1, scope.first_day());
  st.bind(2, scope.last_day());
  YearReport r;
  while (st.executeStep()) {
    const int month = st.getColumn(0).getInt();
    const int rate = st.getColumn(1).getInt();
    ReportSums sums;
    sums.count = st.getColumn(2).getInt64();
    if (rate < 0) {
      r.without_amounts += sums.count;
      continue;
    }
    if (month < 1 || month > 12 || rate > 4) continue;
    sums.base = joined(st, 3);
    sums.vat = joined(st, 5);
    sums.withholding = joined(st, 7);
    sums.total = joined(st, 9);
    const int quarter = (month - 1) / 3;
    r.months[month - 1] += sums;
    r.quarters[quarter] += sums;
    r.rates[quarter][rate] += sums;
    r.year += sums;
  }
  return r;
}

std::vector<SupplierTotal> suppliers(Session& s, const ReportScope& scope) {
  SQLite::Statement st(s.read(), "SELECT company_name, COUNT(*), " + split_sums("total_amount") +
                                     " FROM invoices WHERE invoice_date >= ?1 AND invoice_date <= ?2 AND " +
                                     kHasAmount + " GROUP BY company_name");
  st.bind(1, scope.first_day());
  st.bind(2, scope.last_day());
  // No name and an empty name are the same nobody.
  std::map<std::string, SupplierTotal> by_name;
  while (st.executeStep()) {
    std::string name = st.getColumn(0).isNull() ? std::string() : st.getColumn(0).getString();
    SupplierTotal& t = by_name[name];
    t.name = std::move(name);
    t.count += st.getColumn(1).getInt64();
    t.total += joined(st, 2);
  }
  std::vector<SupplierTotal> out;
  out.reserve(by_name.size());
  for (auto& [_, t] : by_name) out.push_back(std::move(t));
  std::stable_sort(out.begin(), out.end(),
                   [](const SupplierTotal& a, const SupplierTotal& b) { return a.total > b.total; });
  return out;
}

std::int64_t undated_count(Session& s) {
  SQLite::Statement st(s.read(), "SELECT COUNT(*) FROM invoices WHERE invoice_date IS NULL");
  return st.executeStep() ? st.getColumn(0).getInt64() : 0;
}

}  // namespace spending_report
}  // namespace fenra
