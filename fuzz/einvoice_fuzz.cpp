// An e-invoice as an upload or a PDF attachment may hold it: the input read by the format reader,
// turned into the register's reading, merged, and checked against the text of a page made of the
// same bytes. Each result is checked against what the readers promise.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/formats/einvoice/einvoice.hpp"
#include "app/services/pdf/exact_sources.hpp"
#include "app/util/text.hpp"

namespace {

// Aborting makes the fuzzer record the input as a crash, and unlike assert the check stays in
// builds with NDEBUG.
void expect(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "broken promise: %s\n", what);
    std::abort();
  }
}

// Valid UTF-8 on one line, of bounded length.
void one_line(const std::string& s, std::size_t max_chars, const char* what) {
  expect(fenra::is_valid_utf8(s), what);
  expect(fenra::utf8_length(s) <= max_chars, what);
  // Rejects line breaks, tabs and other control characters. Without the cast, the bytes of a
  // multi-byte character would be negative where char is signed, and valid text would fail.
  for (char c : s) expect(static_cast<unsigned char>(c) >= 0x20, what);
  expect(s.empty() || (s.front() != ' ' && s.back() != ' '), what);
}

// The address is held to UTF-8 alone, so it may span several lines and has no length limit here.
void check_party(const fenra::EInvoiceParty& p) {
  one_line(p.name, 240, "a party's name");
  one_line(p.vat_number, 40, "a VAT number");
  one_line(p.tax_number, 40, "a tax number");
  expect(fenra::is_valid_utf8(p.address), "an address is UTF-8");
}

// The limits are tighter than those of check_party: a VAT number of 35 characters may stand in the
// parsed invoice (up to 40) but must not reach the reading whole (up to 30).
void check_reading(const fenra::ExactReading& r) {
  if (r.company_name) one_line(*r.company_name, 200, "the reading's company");
  if (r.vat_number) one_line(*r.vat_number, 30, "the reading's VAT number");
  if (r.invoice_number) one_line(*r.invoice_number, 60, "the reading's number");
  if (r.total_amount) expect(!r.total_amount->is_zero(), "a total of zero states nothing");
  if (r.credit_note) {
    for (const auto* m : {&r.total_amount, &r.amount_excl_vat, &r.vat_amount, &r.amount_due}) {
      // Zero is allowed, so a credit note of -119.00 with 0.00 VAT passes, while any amount above
      // zero fails.
      if (*m) expect(m->value().cents() <= 0, "a credit note's amounts are never positive");
    }
  }
  // An amount due is stated only when it adds something: with a total of 119.00, a due amount of
  // 119.00 has to be left out.
  if (r.amount_due) expect(r.total_amount && *r.amount_due != *r.total_amount, "an amount due differs from the total");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)fenra::looks_like_xml(bytes);
  const auto invoice = fenra::parse_einvoice(bytes);
  if (invoice) {
    check_party(invoice->seller);
    check_party(invoice->buyer);
    one_line(invoice->number, 60, "the number");
    expect(invoice->currency.empty() || invoice->currency.size() == 3, "a currency is a three-letter code");
    expect(invoice->lines.size() <= fenra::kMaxEInvoiceLines, "lines are bounded");
    // The count may exceed the lines kept, which stop at kMaxEInvoiceLines, but it can never be
    // smaller.
    expect(invoice->line_count >= invoice->lines.size(), "the line count counts every line");
    for (const auto& l : invoice->lines) expect(fenra::is_valid_utf8(l.description), "a line is UTF-8");
    expect(fenra::is_valid_utf8(fenra::einvoice_text(*invoice)), "the text is UTF-8");
    const fenra::ExactReading reading = fenra::reading_of_einvoice(*invoice, "the e-invoice");
    check_reading(reading);
    // The same reading is given twice, so its two totals are equal and a conflict could only come
    // from the merge itself.
    const fenra::ExactFields merged = fenra::merge_exact_readings({reading, reading}, {"DE123456789"});
    expect(!merged.total_amount.conflict, "a reading agrees with itself");
    for (const auto& w : merged.warnings) expect(fenra::is_valid_utf8(w), "warnings are UTF-8");
    std::vector<std::string> warnings;
    std::vector<fenra::ExactReading> readings{reading};
    fenra::check_readings_against_text(readings, bytes, warnings);
    for (const auto& w : warnings) expect(fenra::is_valid_utf8(w), "warnings are UTF-8");
    // The flag is read after the call, from the vector that was passed in. One reading went in, so
    // there is exactly one warning if it is unconfirmed and none otherwise.
    expect(warnings.size() == (readings.front().unconfirmed ? 1u : 0u), "an unconfirmed reading is named");
  } else {
    // The amounts of any text are read without fault, whatever it holds.
    fenra::ExactReading r;
    // Bytes that are no e-invoice give no reading, so a fixed one lets them reach the text check
    // too. Its outcome is not examined; only a crash or an abort fails here.
    r.source = "xml";
    r.origin = "the attachment";
    r.total_amount = fenra::Money::parse("119.00");
    r.invoice_number = "RE-1";
    std::vector<std::string> warnings;
    std::vector<fenra::ExactReading> readings{r};
    fenra::check_readings_against_text(readings, bytes, warnings);
  }
  return 0;
}
