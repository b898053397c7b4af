#pragma once
// Where the money of a year went: the register summed by month, by supplier and by quarter and
// VAT rate, in the database over whole cents. Invoices the figures cannot place (no date, or no
// amount at all) are counted apart, so the page can say what is missing from them.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/date.hpp"
#include "app/models/money.hpp"

namespace fenra {

class Session;

// Count and sums of a group of invoices. A missing amount adds nothing.
struct ReportSums {
  std::int64_t count = 0;
  CentSum base = 0;         // amount_excl_vat
  CentSum vat = 0;          // vat_amount
  CentSum withholding = 0;  // irpf_retention
  CentSum total = 0;        // total_amount

  ReportSums& operator+=(const ReportSums& o);
};

// The usual Spanish VAT rates an invoice is sorted under by its VAT over its base; `other` holds
// any other ratio and invoices without a base or a VAT amount to divide.
enum class VatRate : std::uint8_t { r21, r10, r4, r0, other };
inline constexpr std::array<VatRate, 5> kVatRates = {VatRate::r21, VatRate::r10, VatRate::r4, VatRate::r0,
                                                     VatRate::other};
// "21 %", "10 %", "4 %", "0 %", "Other".
std::string_view vat_rate_words(VatRate rate);
// "21", "10", "4", "0", "other": the form of CSV cells and page markup.
std::string_view vat_rate_key(VatRate rate);

// What a report covers: one calendar year, optionally narrowed to a range of days within it.
struct ReportScope {
  int year = 0;
  std::optional<Date> from;  // inclusive; a bound beyond the year's own changes nothing
  std::optional<Date> to;
  // The first and last day counted, as ISO text for the SQL bounds.
  std::string first_day() const;
  std::string last_day() const;
};

struct YearReport {
  std::array<ReportSums, 12> months{};               // January first
  std::array<ReportSums, 4> quarters{};              // derived from the months
  std::array<std::array<ReportSums, 5>, 4> rates{};  // [quarter][kVatRates order]
  ReportSums year;                                   // every invoice counted
  std::int64_t without_amounts = 0;                  // dated within the scope, but with no base, VAT nor total
};

struct SupplierTotal {
  std::string name;  // "" for invoices without a supplier's name
  std::int64_t count = 0;
  CentSum total = 0;
};

namespace spending_report {
// The year of the latest invoice date, nothing when no invoice has one. Never throws for data.
std::optional<int> latest_year(Session& s);
// Every year some invoice date falls in, latest first; one index seek per year.
std::vector<int> years(Session& s);
// The month, quarter and rate figures of the scope in one pass over its invoices.
YearReport year_report(Session& s, const ReportScope& scope);
// Every supplier with an invoice counted in the scope, the largest total first (ties by name).
std::vector<SupplierTotal> suppliers(Session& s, const ReportScope& scope);
// Invoices without an invoice date: in no year, so in no report.
std::int64_t undated_count(Session& s);
}  // namespace spending_report

}  // namespace fenra
