#pragma once
// Remembered company names: when the user corrects the company of an invoice, later invoices
// with the same supplier VAT number take the name as the user wrote it. A rule of the
// `company_rules` table holds the name in `company_name` and the VAT numbers it was given for in
// `vat_pattern`, as their keys (see vat_key) separated by "|". All functions work within the
// caller's transaction and never commit; they throw what the database throws.
#include <optional>
#include <string>
#include <string_view>

namespace fenra {

class Session;

namespace company_rules {

// The key a VAT number is remembered by: capitals and digits only, without an EU country prefix
// ("ES B-12.345.678" → "B12345678"); empty when nothing of a number remains.
std::string vat_key(std::string_view vat);

// The name remembered for the VAT number, or nothing; counts the use in the rule's
// `total_attempts`.
std::optional<std::string> name_for_vat(Session& s, std::string_view vat);

// Remembers `name` for the VAT number: the number leaves the rule of any other name (a rule left
// with no number goes) and joins the rule of this name, made when missing. Nothing happens for an
// empty name or a VAT number without a key.
void remember(Session& s, std::string_view vat, std::string_view name);

}  // namespace company_rules
}  // namespace fenra
