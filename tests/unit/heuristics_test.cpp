// Invoice field heuristics: every listed edge case as a table row, plus the Unicode behaviour of
// the patterns and the amount conversion.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/services/pdf/pdf_extractor.hpp"
#include "app/util/regex.hpp"

namespace fenra {
namespace {

Money m(const char* text) { return *Money::parse(text); }

struct TotalCase {
  const char* text;
  std::optional<const char*> total;  // decimal text, or none
  double confidence;
};

TEST(Heuristics, TotalStages) {
  const std::vector<TotalCase> cases = {
      {"ACME SUMINISTROS S.L.\nCIF: B11111111\nFactura nº: F-2024/0153\nFecha: 15/03/2024\n"
       "Base imponible 1.000,00 €\nIVA 21% 210,00 €\nTotal factura: 1.210,00 €",
       "1210.00", 0.9},
      {"BASE IMPONIBLE IVA TOTAL FACTURA\n1.000,00 210,00 1.210,00", "1210.00", 0.85},
      {"Importe 50,00 €\nEnvío 5,00 €\nSuma 55,00 €\n(Descuento 5,00 €)", "55.00", 0.75},
      {"Precio 12,50\nTel 912345678\nCantidad 1.234.567,00\nOtro 999.999,99", "999999.99", 0.4},
      {"Total:\n1.234,56", "1234.56", 0.9},
      {"Total: 1234,56", std::nullopt, 0},
      {"1234,56 €", "234.56", 0.75},
      {"Base 1234,56\nTotal factura\n1234,56", "234.56", 0.85},
      {"Total: 0,00\nImporte 20,00 €", "20.00", 0.75},
      {"Total factura\n\nIVA incluido 1.210,00", "1210.00", 0.4},
      // Unicode white space: a no-break space before the euro sign and inside the label gap.
      {"Total\u00a0a\u00a0pagar:\u00a01.210,00\u00a0€", "1210.00", 0.9},
      // Twelve digits are the most an amount may have.
      {"Total: 9.999.999.999,99", "9999999999.99", 0.9},
      {"", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto f = extract_fields_heuristic(c.text);
    EXPECT_FALSE(f.total_amount_out_of_range);
    if (!c.total) {
      EXPECT_FALSE(f.total_amount.has_value());
      EXPECT_FALSE(f.total_amount_confidence.has_value());
      continue;
    }
    ASSERT_TRUE(f.total_amount.has_value());
    EXPECT_EQ(*f.total_amount, m(*c.total));
    EXPECT_DOUBLE_EQ(*f.total_amount_confidence, c.confidence);
  }
}

// A total too large to store ends the cascade: a later stage would only offer an amount from
// some other line (the VAT, a discount) as the invoice's total.
TEST(Heuristics, TotalBeyondTwelveDigitsIsFlaggedNeverReplaced) {
  const char* cases[] = {
      "Total: 12.345.678.901,00\nIVA 21,00 €",                              // label stage
      "Total: 1.234.567.890.123,45",                                        // nothing else to find
      "BASE IVA TOTAL FACTURA\n1.000,00 210,00 12.345.678.901,00\n5,00 €",  // header stage
      "Importe 5,00 €\nSuma 12.345.678.901,00 €\nOtro 7,00",                // euro stage: the last one
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    const auto f = extract_fields_heuristic(text);
    EXPECT_TRUE(f.total_amount_out_of_range);
    EXPECT_FALSE(f.total_amount.has_value()) << f.total_amount->to_string();
    EXPECT_FALSE(f.total_amount_confidence.has_value());
  }
  // A zero total still passes to the next stage; only a total that cannot be stored stops it.
  const auto zero = extract_fields_heuristic("Total: 0,00\nImporte 20,00 €");
  EXPECT_EQ(zero.total_amount, m("20.00"));
  EXPECT_FALSE(zero.total_amount_out_of_range);
}

// Lines that make a pattern reach PCRE2's limits (a label followed by thousands of blanks, a run
// of thousands of digit groups) must not hide the real lines after them.
TEST(Heuristics, PatternLimitsNeverHideALaterLine) {
  const std::string blanks(5000, ' ');
  std::string groups = "1";
  for (int i = 0; i < 20'000; ++i) groups += ".000";
  const std::string totals[] = {
      "Total" + blanks + "x\nTotal: 12,00",
      "Total: " + groups + "x\nTotal: 12,00",
  };
  for (const auto& text : totals) {
    SCOPED_TRACE(text.substr(0, 12));
    const auto f = extract_fields_heuristic(text);
    EXPECT_EQ(f.total_amount, m("12.00"));
    EXPECT_EQ(f.total_amount_confidence, 0.9);
  }
  const auto f =
      extract_fields_heuristic("CIF: B11111111\nFactura n\u00ba" + blanks + "\nFactura n\u00ba: F-2024/0153");
  EXPECT_EQ(f.invoice_number, "F-2024/0153");
  EXPECT_EQ(f.invoice_number_confidence, 0.9);
}

TEST(Heuristics, FullInvoiceGivesEveryField) {
  const auto f = extract_fields_heuristic(
      "ACME SUMINISTROS S.L.\nCIF: B11111111\nFactura nº: F-2024/0153\nFecha: 15/03/2024\n"
      "Base imponible 1.000,00 €\nIVA 21% 210,00 €\nTotal factura: 1.210,00 €");
  EXPECT_EQ(f.total_amount, m("1210.00"));
  EXPECT_EQ(f.total_amount_confidence, 0.9);
  EXPECT_EQ(f.vat_number, "B11111111");
  EXPECT_EQ(f.vat_confidence, 0.5);
  EXPECT_EQ(f.invoice_number, "F-2024/0153");
  EXPECT_EQ(f.invoice_number_confidence, 0.9);
  EXPECT_EQ(f.invoice_date_raw, "15/03/2024");
  EXPECT_EQ(f.dates_found, std::vector<std::string>{"15/03/2024"});
}

TEST(Heuristics, NothingRecognisedGivesEmptyFields) {
  for (const char* text : {"", "hola", "\n\n\n", "Total:", "\xff\xfe invalid utf-8 \xc3"}) {
    SCOPED_TRACE(text);
    const auto f = extract_fields_heuristic(text);
    EXPECT_TRUE(f.empty());
    EXPECT_TRUE(f.dates_found.empty());
    EXPECT_FALSE(f.vat_confidence.has_value());
  }
}

struct VatCase {
  const char* text;
  std::set<std::string> ignore;
  std::optional<const char*> vat;
  double confidence;
};

TEST(Heuristics, VatNumberStagesAndIgnoreSet) {
  const std::vector<VatCase> cases = {
      {"CIF: B11111111\nNIF cliente: B22222222", {}, "B22222222", 0.9},
      {"CIF: B11111111\nNIF cliente: B22222222", {"B22222222"}, "B11111111", 0.5},
      {"CIF: B11111111\nCliente: B22222222\nOtro 33333333P", {}, "B22222222", 0.75},
      {"CIF: B11111111\nCliente: B22222222\nOtro 33333333P", {"  b22222222  "}, "33333333P", 0.75},
      {"NIF cliente B22222222\nNIF proveedor B33333333", {"B22222222"}, "B33333333", 0.75},
      {"NIF: B22222222", {}, "B22222222", 0.75},
      {"nif cliente b22222222", {}, "b22222222", 0.9},
      {"nif cliente b22222222", {"B22222222"}, std::nullopt, 0.0},
      // No boundary before the B: the bare rules miss it, the prefixed stage takes it whole.
      {"ESB33333333", {}, "ESB33333333", 0.75},
      {"ES-B22222222", {}, "B22222222", 0.75},
      {"CIF: B11111111", {"B11111111"}, std::nullopt, 0.0},
      // Empty and blank entries of the ignore set ignore nothing.
      {"CIF: B11111111", {"", "   "}, "B11111111", 0.5},
      // Issuer codes are returned in order of first appearance, skipping ignored ones.
      {"CIF: B11111111\nCIF: B11111111\nCIF:A22222222", {"B11111111"}, "A22222222", 0.5},
      // Without a boundary after it, a longer run gives the issuer code's first nine characters.
      {"CIF: B123456789", {}, "B12345678", 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto [vat, confidence] = _extract_vat(c.text, c.ignore);
    if (c.vat) {
      EXPECT_EQ(vat, std::string(*c.vat));
    } else {
      EXPECT_FALSE(vat.has_value());
    }
    EXPECT_DOUBLE_EQ(confidence, c.confidence);
    const auto f = extract_fields_heuristic(c.text, c.ignore);
    EXPECT_EQ(f.vat_number, vat);
    EXPECT_EQ(f.vat_confidence.has_value(), vat.has_value());
  }
}

TEST(Heuristics, PrefixedEuVatNumberOnlyWhenTheBareRulesFindNone) {
  const std::vector<VatCase> cases = {
      {"VAT No: ESB12345678", {}, "ESB12345678", 0.75},
      {"USt-IdNr.: DE123456789", {}, "DE123456789", 0.75},
      {"TVA FR12345678901 / P.IVA IT12345678901", {}, "FR12345678901", 0.75},
      {"BTW NL123456789B01", {}, "NL123456789B01", 0.75},
      {"UID ATU12345678", {}, "ATU12345678", 0.75},
      // The confidence the same place gives a bare number: a client NIF label, an issuer's CIF.
      {"NIF cliente: ESB22222222", {}, "ESB22222222", 0.9},
      {"CIF: ESB11111111", {}, "ESB11111111", 0.5},
      {"CIF: ESB11111111\nVAT DE123456789", {}, "DE123456789", 0.75},
      // The ignore list holds the number with or without its prefix.
      {"VAT ESB99999999\nUSt-IdNr. DE123456789", {"B99999999"}, "DE123456789", 0.75},
      {"VAT ESB99999999\nUSt-IdNr. DE123456789", {"esb99999999"}, "DE123456789", 0.75},
      {"NIF cliente: ESB99999999", {"B99999999"}, std::nullopt, 0.0},
      // A number the bare rules find is never replaced, even by a better-placed prefixed one.
      {"NIF cliente: ESB22222222\nCIF: B11111111", {}, "B11111111", 0.5},
      {"Otro 33333333P\nVAT DE123456789", {}, "33333333P", 0.75},
      // The country's own shape, a boundary on both sides, capitals outside a label.
      {"DE12345678", {}, std::nullopt, 0.0},
      {"DE1234567890", {}, std::nullopt, 0.0},
      {"XDE123456789", {}, std::nullopt, 0.0},
      {"de123456789", {}, std::nullopt, 0.0},
      {"US123456789", {}, std::nullopt, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto [vat, confidence] = _extract_vat(c.text, c.ignore);
    if (c.vat) {
      EXPECT_EQ(vat, std::string(*c.vat));
    } else {
      EXPECT_FALSE(vat.has_value());
    }
    EXPECT_DOUBLE_EQ(confidence, c.confidence);
  }
}

struct NumberCase {
  const char* text;
  std::optional<const char*> number;
  double confidence;
};

TEST(Heuristics, InvoiceNumberNeedsATaxCode) {
  const auto f = extract_fields_heuristic("Factura nº: F-2024/0153");
  EXPECT_FALSE(f.vat_number.has_value());
  EXPECT_FALSE(f.invoice_number.has_value());
  EXPECT_FALSE(f.invoice_number_confidence.has_value());

  const std::vector<NumberCase> cases = {
      {"Invoice #: 98765", "98765", 0.9},
      {"Rechnungsnummer: RE-2024-001", "RE-2024-001", 0.9},
      {"Factura 2024/001", "2024/001", 0.65},
      {"Nº factura: 17\nFactura 2024-0042", "2024-0042", 0.65},
      {"Invoice No 55", std::nullopt, 0},
      {"Factura rectificativa 12/2024", std::nullopt, 0},
      {"Número de factura: A-77", "A-77", 0.9},
      {"Re-Nr. 2024.0815", "2024.0815", 0.9},
      // A number whose only digit is its first character is never taken.
      {"Invoice number: 1ABC", std::nullopt, 0},
      // At most 31 characters are taken from a longer run.
      {"Invoice number: A1234567890123456789012345678901234", "A123456789012345678901234567890", 0.9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto f = extract_fields_heuristic(std::string("CIF: B11111111\n") + c.text);
    ASSERT_TRUE(f.vat_number.has_value());
    if (c.number) {
      EXPECT_EQ(f.invoice_number, std::string(*c.number));
      EXPECT_EQ(f.invoice_number_confidence, c.confidence);
    } else {
      EXPECT_FALSE(f.invoice_number.has_value());
      EXPECT_FALSE(f.invoice_number_confidence.has_value());
    }
  }
}

TEST(Heuristics, DatesAreRawAndInTextOrder) {
  auto f = extract_fields_heuristic("Fecha 15/03/2024 vence 15-04-24");
  EXPECT_EQ(f.invoice_date_raw, "15/03/2024");
  EXPECT_EQ(f.dates_found, (std::vector<std::string>{"15/03/2024", "15-04-24"}));
  for (const char* none : {"2024-03-15", "15.03.2024", "15 marzo 2024"}) {
    SCOPED_TRACE(none);
    f = extract_fields_heuristic(none);
    EXPECT_FALSE(f.invoice_date_raw.has_value());
    EXPECT_TRUE(f.dates_found.empty());
  }
  f = extract_fields_heuristic("45/13/2024 y 1-2/33");
  EXPECT_EQ(f.dates_found, (std::vector<std::string>{"45/13/2024", "1-2/33"}));
}

TEST(Heuristics, EuropeanAmountConversion) {
  struct Case {
    const char* text;
    std::optional<const char*> value;
  };
  const std::vector<Case> cases = {
      {"1.234,56", "1234.56"}, {"87,10", "87.10"},   {"  5,00\u00a0", "5.00"},
      {"0,00", "0.00"},        {"-3,50", "-3.50"},   {"12,345", "12.35"},
      {"abc", std::nullopt},   {"1,2,3", std::nullopt}, {"", std::nullopt},
      {"1.234,56 €", std::nullopt},
      // Digits of other scripts read as numbers (the patterns' \d matches them).
      {"\uff11.\uff12\uff13\uff14,\uff15\uff16", "1234.56"},
      {"1.234.567.890.123,45", std::nullopt},  // beyond twelve digits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto v = _eu_to_decimal(c.text);
    if (c.value) {
      EXPECT_EQ(v, m(*c.value));
    } else {
      EXPECT_FALSE(v.has_value());
    }
  }
}

TEST(Heuristics, AmountListDropsSevenDigitsAndZero) {
  EXPECT_EQ(_extract_amounts("Precio 12,50\nTel 912345678\nCantidad 1.234.567,00\nOtro 999.999,99 "
                             "1234567,00 € 0,00 € 7,5 € 300,00 EUR 45,00eur"),
            (std::vector<Money>{m("12.50"), m("999999.99"), m("300.00"), m("45.00")}));
}

TEST(Heuristics, PatternsAreUnicodeAware) {
  // \b needs a word character on one side only: a letter of any script counts as one.
  EXPECT_FALSE(pdf_patterns::VAT_RE().contains("ñB22222222"));
  EXPECT_TRUE(pdf_patterns::VAT_RE().contains("¿B22222222?"));
  // A case-insensitive class takes lower case too; the VAT pattern without the flag does not.
  EXPECT_TRUE(pdf_patterns::ISSUER_CIF_RE().contains("cif: b11111111"));
  EXPECT_FALSE(pdf_patterns::VAT_RE().contains("b11111111"));
  // No-break and other Unicode spaces are white space to \s.
  EXPECT_TRUE(pdf_patterns::CLIENT_NIF_RE().contains("NIF\u00a0cliente\u2007B22222222"));
}

}  // namespace
}  // namespace fenra
