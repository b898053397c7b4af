// The field reading PDF intake stores: what it adds to the cascade (dates, totals, numbers,
// the seller's VAT number, credit notes, currencies) and the confidences that decide the flags.
// The cascade's own examples are in heuristics_test.cpp.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/services/pdf/pdf_extractor.hpp"

namespace fenra {
namespace {

Money m(const char* text) {
  return *Money::parse(text);
}
Date d(int y, int mo, int day) {
  return *Date::from_ymd(y, mo, day);
}

constexpr double kSure = 0.85;  // PDF intake's threshold: at or above it, no one need look

struct DateCase {
  const char* text;
  std::optional<Date> date;
  bool sure;
  std::optional<Date> due;
};

TEST(InvoiceFields, DatesInEveryFormAndLabel) {
  const std::vector<DateCase> cases = {
      {"Rechnungsdatum: 05.03.2018", d(2018, 3, 5), true, {}},
      {"Fecha de emisión 21.03.24", d(2024, 3, 21), true, {}},
      {"Fecha: 18 de marzo de 2024", d(2024, 3, 18), true, {}},
      {"Invoice date: March 18, 2024", d(2024, 3, 18), true, {}},
      {"Datum: 18. März 2024", d(2024, 3, 18), true, {}},
      {"Date de facture : 1er mars 2024", d(2024, 3, 1), true, {}},
      {"Data fattura 18 marzo 2024", d(2024, 3, 18), true, {}},
      {"Factuurdatum: 29 maart 2014", d(2014, 3, 29), true, {}},
      {"Data de emissão: 18 de março de 2024", d(2024, 3, 18), true, {}},
      {"Invoice date 2018-10-31", d(2018, 10, 31), true, {}},
      {"Jan 1, 2022", d(2022, 1, 1), true, {}},
      // The invoice date's label wins over order, delivery and due dates written before it.
      {"Fecha de pedido: 01/03/2024\nFecha factura: 05/03/2024\nVencimiento: 05/04/2024", d(2024, 3, 5), true,
       d(2024, 4, 5)},
      {"Liefer- bzw. Leistungsdatum: 13.02.2014\nRechnungsdatum: 31.01.2014\nFällig am 14.02.2014", d(2014, 1, 31),
       true, d(2014, 2, 14)},
      {"Invoice Date:\n03/20/2023\nDue Date:\n04/04/2023", d(2023, 3, 20), true, d(2023, 4, 4)},
      // The cascade's own example: the first date is the invoice's, the one after "vence" is due.
      {"Fecha 15/03/2024 vence 15-04-24", d(2024, 3, 15), true, d(2024, 4, 15)},
      // A document that writes one date month first writes them all so.
      {"Invoice Date: 03/04/2023\nDue Date: 04/19/2023", d(2023, 3, 4), true, d(2023, 4, 19)},
      // Only a delivery date, or one of several dates with no label: kept, but to be checked.
      {"Delivery date: 02.01.2024", d(2024, 1, 2), false, {}},
      {"Madrid 02.01.2024\nPedido 03.01.2024 entregado 05.01.2024\n07.01.2024", d(2024, 1, 2), false, {}},
      {"Rechnungsdatum: 31.02.2024", std::nullopt, false, {}},
      {"Version 1.2.2024.5 of 12.13.14", std::nullopt, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto f = read_invoice_fields(c.text);
    EXPECT_EQ(f.invoice_date, c.date);
    if (c.date) {
      ASSERT_TRUE(f.invoice_date_confidence.has_value());
      EXPECT_EQ(*f.invoice_date_confidence >= kSure, c.sure);
    }
    EXPECT_EQ(f.due_date, c.due);
  }
}

// The due date as suppliers print it, in the four languages, beside an invoice date it must
// never be taken for.
TEST(InvoiceFields, DueDatesAsPrintedNeverTheInvoiceDate) {
  struct DueCase {
    const char* text;
    std::optional<Date> due;
  };
  const std::vector<DueCase> cases = {
      {"FACTURA Nº 2024/118\nFecha: 12/03/2024\nFecha de vencimiento: 11/04/2024", d(2024, 4, 11)},
      {"Fecha factura 02-05-2024    Vencimiento 01-06-2024", d(2024, 6, 1)},
      {"Forma de pago: Transferencia\nVencimientos: 30/06/2024  1.210,00 €\nFecha emisión 31/05/2024",
       d(2024, 6, 30)},
      {"Invoice date: 14 March 2024\nDue date: 13 April 2024", d(2024, 4, 13)},
      {"Date: 2024-03-14\nPayment due: 2024-04-13\nTotal due EUR 363.00", d(2024, 4, 13)},
      {"Rechnungsdatum: 05.03.2024\nFällig am: 04.04.2024", d(2024, 4, 4)},
      {"Rechnung vom 05.03.2024, zahlbar bis 19.03.2024 ohne Abzug", d(2024, 3, 19)},
      {"Date de facture : 05/03/2024\nDate d'échéance : 04/04/2024", d(2024, 4, 4)},
      {"Facture du 5 mars 2024 - Échéance : 4 avril 2024", d(2024, 4, 4)},
      // Only an invoice date, or a date to be paid "on receipt": no due date.
      {"Fecha de factura: 12/03/2024\nForma de pago: recibo domiciliado", std::nullopt},
      {"Invoice date: 14/03/2024\nPayment terms: due on receipt", std::nullopt},
      {"Rechnungsdatum: 05.03.2024\nLieferdatum: 01.03.2024", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto f = read_invoice_fields(c.text);
    EXPECT_EQ(f.due_date, c.due);
    if (f.due_date) EXPECT_NE(f.invoice_date, f.due_date);
  }
}

struct TotalCase {
  const char* text;
  std::optional<const char*> total;
  bool sure;
  std::optional<const char*> due = {};
  std::optional<const char*> base = {};
  std::optional<const char*> vat = {};
  std::optional<const char*> withholding = {};
  std::optional<const char*> currency = {};
};

TEST(InvoiceFields, TotalsBreakdownAndAmountDue) {
  const std::vector<TotalCase> cases = {
      {"Subtotal 1,000.00\nVAT 20% 200.00\nTotal due 1,200.00", "1200.00", true, {}, "1000.00", "200.00"},
      {"Gesamtbetrag: EUR 35,24", "35.24", true},
      {"Total: €35.24", "35.24", true},
      {"Montant TTC 671,15 €\nAcompte versé 201,00 €\nNet à payer 470,15 €", "671.15", true, "470.15"},
      {"Base imponible 1.000,00 €\nIVA 21% 210,00 €\nRetención IRPF 15% -150,00 €\nTotal factura 1.060,00 €",
       "1060.00",
       true,
       {},
       "1000.00",
       "210.00",
       "150.00"},
      {"Total HT 100,00\nTVA 20 % 20,00\nTotal TTC 120,00", "120.00", true, {}, "100.00", "20.00"},
      {"Totaal € 4.904,94\nSubtotaal € 4.904,94\nExclusief BTW € 4.053,67\nBTW 21% € 851,27",
       "4904.94",
       true,
       {},
       "4053.67",
       "851.27"},
      {"Imponibile 100,00\nIVA 22% 22,00\nTotale 122,00 €", "122.00", true, {}, "100.00", "22.00"},
      // Two rates: the VAT lines together.
      {"Nettobetrag 200,00\nMwSt 19% 19,00\nMwSt 7% 7,00\nGesamtbetrag 226,00", "226.00", true, {}, "200.00", "26.00"},
      // A breakdown that gives another total puts the total in doubt.
      {"Nettobetrag 100,00\nMwSt 19% 19,00\nGesamtbetrag 120,00", "120.00", false},
      // Only the amount due is labelled: it is the total.
      {"Balance Due: $127.50", "127.50", false, {}, {}, {}, {}, "USD"},
      {"Subtotal: $127.50\nTax (0%): $0.00\nTotal: $127.50", "127.50", true, {}, "127.50", "0.00", {}, "USD"},
      {"Subtotal $ 262.90\nTax 15% on $ 112.90 $ 16.94\nTotal $ 279.84",
       "279.84",
       true,
       {},
       "262.90",
       "16.94",
       {},
       "USD"},
      {"Grand Total Rs 1939", "1939.00", true, {}, {}, {}, {}, "INR"},
      {"Währung: CHF\nTotal 1'234.50", "1234.50", true, {}, {}, {}, {}, "CHF"},
      // A table whose headings end with the total's: the last amount of its last row, to be checked.
      {"Warenwert Nettobetrag MwSt-Betrag MwSt-% Endbetrag\n326,50 321,40 61,07 19,0 382,47\n"
       "457,20 448,99 70,00 EUR 518,99\nZahlbar sofort",
       "518.99", false},
      {"Zwischensumme (netto) USt. Gesamtsumme (inkl. USt)\n20%\nEUR 29,37 EUR 5,87 EUR 35,24", "35.24", false},
      // The cascade's pieces of numbers written in the other convention are mended.
      {"1234,56 €", "1234.56", false},
      {"Total: 1,234.56", "1234.56", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto f = read_invoice_fields(c.text);
    if (!c.total) {
      EXPECT_FALSE(f.total_amount.has_value()) << f.total_amount->to_string();
      continue;
    }
    ASSERT_TRUE(f.total_amount.has_value());
    EXPECT_EQ(*f.total_amount, m(*c.total));
    EXPECT_EQ(*f.total_amount_confidence >= kSure, c.sure) << *f.total_amount_confidence;
    auto money = [](const std::optional<const char*>& v) { return v ? std::optional<Money>(m(*v)) : std::nullopt; };
    EXPECT_EQ(f.amount_due, money(c.due));
    EXPECT_EQ(f.amount_excl_vat, money(c.base));
    EXPECT_EQ(f.vat_amount, money(c.vat));
    EXPECT_EQ(f.irpf_retention, money(c.withholding));
    EXPECT_EQ(f.currency, c.currency ? std::optional<std::string>(*c.currency) : std::nullopt);
    EXPECT_FALSE(f.credit_note);
  }
}

TEST(InvoiceFields, CreditNotesAreNegativeAndOnlyByTheirTitle) {
  const char* credit[] = {
      "GUTSCHRIFT\nNettobetrag 100,00\nMwSt 19% 19,00\nGesamtbetrag 119,00",
      "Factura rectificativa Nº R-12\nBase imponible 100,00\nIVA 21% 21,00\nTotal 121,00 €",
      "AVOIR\nTotal HT 100,00\nTVA 20% 20,00\nTotal TTC 120,00",
      "Credit note number CN-7\nTotal: 50.00",
      // Written negative already: not turned positive again.
      "Gutschrift Nr. 5\nGesamtbetrag -119,00 €",
  };
  for (const char* text : credit) {
    SCOPED_TRACE(text);
    const auto f = read_invoice_fields(text);
    EXPECT_TRUE(f.credit_note);
    ASSERT_TRUE(f.total_amount.has_value());
    EXPECT_LT(f.total_amount->cents(), 0);
    if (f.amount_excl_vat) {
      EXPECT_LT(f.amount_excl_vat->cents(), 0);
      EXPECT_EQ(*f.amount_excl_vat + *f.vat_amount, *f.total_amount);
    }
  }
  const char* invoices[] = {
      "Forma de pago:\nAbono en cuenta ES12 3456\nTotal 100,00 €",
      "Vous pouvez avoir une remise\nTotal TTC 120,00 €",
      "Der Betrag wird Ihnen gutgeschrieben. Gutschriften erfolgen monatlich.\nGesamtbetrag 119,00",
  };
  for (const char* text : invoices) {
    SCOPED_TRACE(text);
    const auto f = read_invoice_fields(text);
    EXPECT_FALSE(f.credit_note);
    ASSERT_TRUE(f.total_amount.has_value());
    EXPECT_GT(f.total_amount->cents(), 0);
  }
}

struct NumberCase {
  const char* text;
  std::optional<const char*> number;
  bool sure;
};

TEST(InvoiceFields, InvoiceNumbersWithOrWithoutAVatNumber) {
  const std::vector<NumberCase> cases = {
      {"Factuurnummer: 992288600", "992288600", true},
      {"Rechnungsnummer: R0005532486", "R0005532486", true},
      {"Numéro de facture : FA-2017-0010", "FA-2017-0010", true},
      {"Facture n° 2022089083", "2022089083", true},
      {"Invoice #INV-1001", "INV-1001", true},
      {"Invoice No. 2024-17", "2024-17", true},
      {"Rechnung Nr. 42", "42", true},
      {"Numero fattura: 2024/15", "2024/15", true},
      {"Handelsrechnung Nr. KR87654321012 vom 06.10.2018", "KR87654321012", true},
      // The document's name alone on its title line, or before other words.
      {"Invoice INV/2023/03/0008", "INV/2023/03/0008", true},
      {"Factura 2024/001 de servicios", "2024/001", false},
      {"Factura 1 24 0005 0001201345 Fax : 0034916625173", "1 24 0005 0001201345", false},
      // Dates and words are no numbers.
      {"Invoice Date: 03/20/2023", std::nullopt, false},
      {"Factura rectificativa de la anterior", std::nullopt, false},
      {"Invoice 12.03.2024", std::nullopt, false},
      // The cascade's main pattern stands where it finds a number.
      {"CIF: B11111111\nFactura nº: F-2024/0153\nInvoice number 77", "F-2024/0153", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto f = read_invoice_fields(c.text);
    if (!c.number) {
      EXPECT_FALSE(f.invoice_number.has_value()) << *f.invoice_number;
      continue;
    }
    EXPECT_EQ(f.invoice_number, std::string(*c.number));
    ASSERT_TRUE(f.invoice_number_confidence.has_value());
    EXPECT_EQ(*f.invoice_number_confidence >= kSure, c.sure);
  }
}

struct VatCase {
  const char* text;
  std::set<std::string> ignore;
  std::optional<const char*> vat;
  bool sure;
};

TEST(InvoiceFields, TheSellersVatNumberNeverTheCustomers) {
  const std::vector<VatCase> cases = {
      {"Proveedor: ACME S.L. CIF: B11111111\nCliente: Foo S.L. CIF: B22222222", {}, "B11111111", true},
      {"CIF: B11111111\nNIF cliente: B22222222", {}, "B11111111", true},
      // A bare number is sure only where a label names it somewhere (here the footer, hyphenated).
      {"ACME ESPANA SAU\nESA79935607\nDIRECCIÓN DE FACTURACIÓN\nJosep\nDNI / CIF de la Empresa : 53785377S",
       {},
       "ESA79935607",
       false},
      {"ACME ESPANA SAU\nESA79935607\nDIRECCIÓN DE FACTURACIÓN\nJosep\nDNI / CIF de la Empresa : 53785377S\n\n"
       "titular del Código de Identificación Fiscal A-79935607",
       {},
       "ESA79935607",
       true},
      {"Bill to:\nJohn Ltd\nVAT GB123456789\n\nOur VAT number DE123456789", {}, "DE123456789", true},
      {"Rechnungsempfänger: Muster GmbH USt-IdNr. DE111111111\nLieferant: Acme GmbH USt-IdNr. DE222222222",
       {},
       "DE222222222",
       true},
      // One number alone is sure; two with nothing to tell them apart are not.
      {"ACME S.L.\nCIF: B11111111", {}, "B11111111", true},
      {"B11111111\nB33333333", {}, "B11111111", false},
      // The business's own numbers stay ignored, with or without the country prefix.
      {"CIF: B11111111\nCIF: B22222222", {"ESB22222222"}, "B11111111", true},
      {"VAT ESB99999999\nUSt-IdNr. DE123456789", {"B99999999"}, "DE123456789", true},
      // An invoice number of the same shape is no tax code.
      {"Factura nº F20240153\nCIF: B11111111", {}, "B11111111", true},
      // Only the customer's: shown, but to be checked.
      {"Cliente: B22222222", {}, "B22222222", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto f = read_invoice_fields(c.text, c.ignore);
    if (!c.vat) {
      EXPECT_FALSE(f.vat_number.has_value());
      continue;
    }
    EXPECT_EQ(f.vat_number, std::string(*c.vat));
    ASSERT_TRUE(f.vat_confidence.has_value());
    EXPECT_EQ(*f.vat_confidence >= kSure, c.sure);
  }
}

TEST(InvoiceFields, AmountTextInBothConventions) {
  struct Case {
    const char* text;
    bool whole_allowed;
    std::optional<const char*> value;
  };
  const std::vector<Case> cases = {
      {"1.234,56", false, "1234.56"},        {"1,234.56", false, "1234.56"},   {"1234.56", false, "1234.56"},
      {"1234,5", false, "1234.50"},          {"-5,00", false, "-5.00"},        {"1\u00a0234,56", false, "1234.56"},
      {"1'234.50", false, "1234.50"},        {"1939", false, std::nullopt},    {"1939", true, "1939.00"},
      {"1.000", false, std::nullopt},        {"1.000", true, "1000.00"},       {"1.234.56", false, std::nullopt},
      {"1,234,567.89", false, "1234567.89"}, {"12,3456", false, std::nullopt}, {"abc", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto v = read_amount_text(c.text, c.whole_allowed);
    if (c.value) {
      EXPECT_EQ(v, m(*c.value));
    } else {
      EXPECT_FALSE(v.has_value());
    }
  }
}

// Whatever the text, the reading never fails and never gives a total the cascade refused.
TEST(InvoiceFields, OddTextsNeverBreakTheReading) {
  const std::string blanks(5000, ' ');
  for (const std::string& text :
       {std::string(), std::string("\n\n"), std::string("Total") + blanks + "x",
        std::string("\xff\xfe Total 1,00 \xc3"), std::string("Total: 12.345.678.901,00\nGesamtbetrag 5,00")}) {
    const auto f = read_invoice_fields(text);
    if (text.find("12.345") != std::string::npos) {
      EXPECT_TRUE(f.total_amount_out_of_range);
      EXPECT_FALSE(f.total_amount.has_value());
    }
  }
}

}  // namespace
}  // namespace fenra
