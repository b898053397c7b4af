// E-invoices as suppliers send them: one small document of each format and version, written here,
// read by the format reader, turned into the register's exact reading, and checked against the
// text of the page they are attached to.
#include "app/formats/einvoice/einvoice.hpp"

#include <gtest/gtest.h>

#include "app/services/pdf/exact_sources.hpp"
#include "support/f_einvoice_samples.hpp"
#include "support/g_shown.hpp"

namespace fenra {
namespace {

using testing::shown::date;
using testing::shown::money;
using testing::shown::text;

using namespace testing::einvoice_samples;

TEST(EInvoice, ReadsEachFormatAsItIsWritten) {
  struct Case {
    const char* name;
    std::string xml;
    EInvoiceSyntax syntax;
    std::string seller, vat, tax_number, number, issue, due, currency;
    std::string net, tax, total, withheld, due_amount;
    bool credit;
    std::size_t lines;
    std::string first_line;  // description | quantity | unit price | amount
    std::string buyer;
  };
  const Case cases[] = {
      {"ZUGFeRD 1.0", kZugferd1, EInvoiceSyntax::zugferd1, "Lieferant GmbH", "DE123456789", "201/113/40209",
       "RE-2013/0815", "2013-08-06", "2013-09-05", "EUR", "-", "19.00", "119.00", "-", "119.00", false, 1,
       "Trennblätter A4|10 C62|10.0000|100.00", "Kunden AG"},
      {"CII credit note", kCiiCredit, EInvoiceSyntax::cii, "Steuer Nur GmbH", "", "201/113/40209", "GS-77",
       "2024-01-10", "-", "EUR", "200.00", "38.00", "238.00", "-", "200.00", true, 0, "", ""},
      {"UBL invoice", kUblInvoice, EInvoiceSyntax::ubl, "Acme Trading Inc.", "DE 987 654 321", "", "INV-12/2024",
       "2024-02-29", "2024-03-30", "USD", "100.00", "19.00", "119.00", "-", "119.00", false, 1,
       "Consulting, March|4 HUR|25.00|100.00", "Kunde & Co. KG"},
      {"UBL credit note", kUblCreditNote, EInvoiceSyntax::ubl, "Winkel B.V.", "NL810433941B01", "", "CN-5",
       "2024-05-02", "2024-06-01", "EUR", "10.00", "2.10", "12.10", "-", "12.10", true, 1,
       "Returned cable|1 C62|10.00|10.00", ""},
      {"Facturae 3.2", facturae(kFacturae32, "3.2", "OO", ""), EInvoiceSyntax::facturae, "Lucía García Pérez",
       "ES12345678Z", "", "2024-0042", "2024-03-18", "2024-04-17", "EUR", "1000.00", "210.00", "1060.00", "150.00",
       "1060.00", false, 1, "Diseño web, marzo|1.0|1000.000000|1000.00", "Cliente Ejemplo S.L."},
      {"Facturae 3.2.1 corrective", facturae(kFacturae321, "3.2.1", "OR", "-"), EInvoiceSyntax::facturae,
       "Lucía García Pérez", "ES12345678Z", "", "2024-0042", "2024-03-18", "2024-04-17", "EUR", "-1000.00",
       "-210.00", "-1060.00", "-150.00", "-1060.00", true, 1, "Diseño web, marzo|1.0|-1000.000000|-1000.00",
       "Cliente Ejemplo S.L."},
      {"Facturae 3.2.2", facturae(kFacturae322, "3.2.2", "OO", ""), EInvoiceSyntax::facturae, "Lucía García Pérez",
       "ES12345678Z", "", "2024-0042", "2024-03-18", "2024-04-17", "EUR", "1000.00", "210.00", "1060.00", "150.00",
       "1060.00", false, 1, "Diseño web, marzo|1.0|1000.000000|1000.00", "Cliente Ejemplo S.L."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto inv = parse_einvoice(c.xml);
    ASSERT_TRUE(inv.has_value());
    EXPECT_EQ(inv->syntax, c.syntax);
    EXPECT_EQ(inv->seller.name, c.seller);
    EXPECT_EQ(inv->seller.vat_number, c.vat);
    EXPECT_EQ(inv->seller.tax_number, c.tax_number);
    EXPECT_EQ(inv->buyer.name, c.buyer);
    EXPECT_EQ(inv->number, c.number);
    EXPECT_EQ(date(inv->issue_date), c.issue);
    EXPECT_EQ(date(inv->due_date), c.due);
    EXPECT_EQ(inv->currency, c.currency);
    EXPECT_EQ(money(inv->net_total), c.net);
    EXPECT_EQ(money(inv->tax_total), c.tax);
    EXPECT_EQ(money(inv->grand_total), c.total);
    EXPECT_EQ(money(inv->withheld), c.withheld);
    EXPECT_EQ(money(inv->amount_due), c.due_amount);
    EXPECT_EQ(inv->credit_note, c.credit);
    ASSERT_EQ(inv->lines.size(), c.lines);
    if (c.lines > 0) {
      const auto& l = inv->lines.front();
      EXPECT_EQ(l.description + "|" + l.quantity + "|" + l.unit_price + "|" + money(l.amount), c.first_line);
    }
    // The plain text names the seller and the total, for the text that stands in for a page.
    const std::string plain = einvoice_text(*inv);
    EXPECT_NE(plain.find("Seller: " + c.seller), std::string::npos) << plain;
  }
}

TEST(EInvoice, SignaturesBatchesAndDocumentsThatAreNoInvoice) {
  // A signed file whose signature envelops the invoice (the invoice inside the signature's Object).
  std::string signed_doc = facturae(kFacturae321, "3.2.1", "OO", "");
  const auto body = signed_doc.find("<fe:Facturae");
  const std::string enveloping = std::string(kXmlHead) +
                                 "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><ds:SignedInfo/>"
                                 "<ds:Object>" +
                                 signed_doc.substr(body) + "</ds:Object></ds:Signature>";
  auto inv = parse_einvoice(enveloping);
  ASSERT_TRUE(inv.has_value());
  EXPECT_EQ(inv->number, "2024-0042");

  // A batch of two: the first is read, the count says there are more.
  const std::string second = "<Invoice><InvoiceHeader><InvoiceNumber>0043</InvoiceNumber></InvoiceHeader></Invoice>";
  inv = parse_einvoice(facturae(kFacturae321, "3.2.1", "OO", "", second));
  ASSERT_TRUE(inv.has_value());
  EXPECT_EQ(inv->number, "2024-0042");
  EXPECT_EQ(inv->invoice_count, 2u);

  std::string wrong_ns = kUblInvoice;
  wrong_ns.replace(wrong_ns.find("Invoice-2"), 9, "Order-2");
  const std::string camt =
      "<?xml version=\"1.0\"?><Document xmlns=\"urn:iso:std:iso:20022:tech:xsd:camt.053.001.02\"><BkToCstmrStmt/></Document>";
  for (const std::string& bad :
       {wrong_ns, camt, kUblInvoice.substr(0, kUblInvoice.size() / 2), std::string("not xml at all"), std::string(),
        // An invoice root with nothing in it states no invoice.
        std::string("<Invoice xmlns=\"urn:oasis:names:specification:ubl:schema:xsd:Invoice-2\"/>"),
        std::string(kXmlHead) + "<!DOCTYPE Invoice [<!ENTITY n \"INV-1\">]>" + kUblInvoice.substr(kUblInvoice.find("<Invoice"))}) {
    SCOPED_TRACE(bad.substr(0, 80));
    EXPECT_FALSE(parse_einvoice(bad).has_value());
  }
  EXPECT_TRUE(looks_like_xml("\xEF\xBB\xBF  \n<?xml version=\"1.0\"?>"));
  EXPECT_TRUE(looks_like_xml(std::string("<\0I\0", 4)));
  EXPECT_FALSE(looks_like_xml("%PDF-1.7"));
  EXPECT_FALSE(looks_like_xml("Fecha;Concepto;Importe"));
}

TEST(EInvoice, ReadingKeepsCreditsNegativeAndSaysWhatIsAGuess) {
  struct Case {
    const char* name;
    std::string xml;
    std::string vat, total, net, tax, irpf, amount_due, currency;
    bool credit, doubtful;
  };
  const Case cases[] = {
      // No basis stated: the total less the tax. The VAT identifier wins over the tax number.
      {"ZUGFeRD 1.0", kZugferd1, "DE123456789", "119.00", "100.00", "19.00", "-", "-", "EUR", false, false},
      // Only a tax number; a credit note's amounts negative, the prepaid part leaves an amount due.
      {"CII credit note", kCiiCredit, "201/113/40209", "-238.00", "-200.00", "-38.00", "-", "-200.00", "EUR", true,
       false},
      {"UBL invoice", kUblInvoice, "DE987654321", "119.00", "100.00", "19.00", "-", "-", "USD", false, false},
      {"UBL credit note", kUblCreditNote, "NL810433941B01", "-12.10", "-10.00", "-2.10", "-", "-", "EUR", true,
       false},
      // Withholding is kept positive on an invoice, as the register keeps it.
      {"Facturae", facturae(kFacturae322, "3.2.2", "OO", ""), "ES12345678Z", "1060.00", "1000.00", "210.00",
       "150.00", "-", "EUR", false, false},
      {"Facturae corrective, negative", facturae(kFacturae321, "3.2.1", "OR", "-"), "ES12345678Z", "-1060.00",
       "-1000.00", "-210.00", "-150.00", "-", "EUR", true, false},
      // A corrective with positive amounts may correct upwards: stored as a credit, but doubted.
      {"Facturae corrective, positive", facturae(kFacturae321, "3.2.1", "OR", ""), "ES12345678Z", "-1060.00",
       "-1000.00", "-210.00", "-150.00", "-", "EUR", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = parse_einvoice_reading(c.xml, "the e-invoice");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->source, "xml");
    EXPECT_EQ(text(r->vat_number), c.vat);
    EXPECT_EQ(money(r->total_amount), c.total);
    EXPECT_EQ(money(r->amount_excl_vat), c.net);
    EXPECT_EQ(money(r->vat_amount), c.tax);
    EXPECT_EQ(money(r->irpf_retention), c.irpf);
    EXPECT_EQ(money(r->amount_due), c.amount_due);
    EXPECT_EQ(text(r->currency), c.currency);
    EXPECT_EQ(r->credit_note, c.credit);
    const ExactFields merged = merge_exact_readings({*r}, {});
    EXPECT_EQ(merged.credit_note, c.credit);
    EXPECT_EQ(merged.total_amount.doubtful, c.doubtful);
    EXPECT_TRUE(merged.total_amount.value.has_value());
    EXPECT_EQ(merged.warnings.size(), c.doubtful ? 1u : 0u);
  }
  // A name broken over lines by the invoicing program is one line, not refused.
  EXPECT_EQ(text(parse_einvoice_reading(kZugferd1)->company_name), "Lieferant GmbH");
}

TEST(EInvoice, AnAttachmentThePageDoesNotShowIsTakenButToCheck) {
  const auto xml = parse_einvoice_reading(kZugferd1, "the XML attachment ZUGFeRD-invoice.xml");
  ASSERT_TRUE(xml.has_value());
  ExactReading qr;
  qr.source = "qr";
  qr.origin = "the tax QR code";
  qr.total_amount = Money::parse("5.00");
  const std::string filler(220, 'x');
  struct Case {
    const char* name;
    std::string page;
    bool confirmed;
  };
  const Case cases[] = {
      {"the total in German writing", "Rechnung " + filler + " Gesamtbetrag 119,00 EUR", true},
      {"the total as a whole number", "Invoice " + filler + " Total: 119 EUR", true},
      {"another total with thousands and points", "Invoice " + filler + " Total 1,119.00", false},
      {"only the number, spaced out", "Rechnung Nr. RE 2013 / 0815 " + filler + " Summe 1.589,80", true},
      {"neither: another document's data", "Rechnung Nr. 42 " + filler + " Rechnungsbetrag 1.589,80", false},
      {"too little text to tell", "Rechnung 42 1.589,80", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> warnings;
    std::vector<ExactReading> readings{*xml, qr};
    check_readings_against_text(readings, c.page, warnings);
    EXPECT_EQ(readings[0].unconfirmed, !c.confirmed);
    // The tax QR code is never judged by the text.
    EXPECT_FALSE(readings[1].unconfirmed);
    EXPECT_EQ(warnings.size(), c.confirmed ? 0u : 1u);
    // Taken all the same, but every field it states is for a person to check.
    const ExactFields merged = merge_exact_readings({readings[0]}, {});
    EXPECT_EQ(merged.invoice_number.value, std::optional<std::string>("RE-2013/0815"));
    for (const bool doubtful : {merged.company_name.doubtful, merged.vat_number.doubtful,
                                merged.invoice_number.doubtful, merged.invoice_date.doubtful,
                                merged.total_amount.doubtful}) {
      EXPECT_EQ(doubtful, !c.confirmed);
    }
  }
}

}  // namespace
}  // namespace fenra
