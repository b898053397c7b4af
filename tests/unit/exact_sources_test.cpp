// Exact fields: the tax QR code texts, cross-industry-invoice XML, the merge of several sources,
// and the codes and attachments read from real PDFs (fixtures made by make_exact_fixtures.py).
#include "app/services/pdf/exact_sources.hpp"

#include <gtest/gtest.h>

#include "app/services/pdf/qr_reader.hpp"
#include "support/a_pdf_support.hpp"
#include "support/g_shown.hpp"

namespace fenra {
namespace {

using testing::pdf_fixture;

// Follows exact fields through each stage: a code's text or an XML document is parsed into one
// ExactReading, several readings are merged into one set of fields with warnings, and then the PDF
// readers run on real fixtures. The expected values are plain strings, with "-" for an absent one,
// because the helpers text, date and money print optional values that way. The tests share no
// state: each builds its input from tables or from the small builder functions between them, and
// just the last one opens files. The address below stops before its ending, so a case can append
// "?..." or "NoVerifactu?...".
constexpr const char* kVerify = "https://www2.agenciatributaria.gob.es/wlpl/TIKE-CONT/ValidarQR";

using testing::shown::date;
using testing::shown::money;
using testing::shown::text;

TEST(TaxQrCode, ReadsTheVerificationUrlAndTheBasqueCode) {
  struct Case {
    std::string code;
    std::string vat, number, date, total;  // "-" for none; all "-" when the code is no tax code
  };
  // A std::string copy, because two character pointers cannot be joined with +.
  const std::string v = kVerify;
  // URL escapes are decoded before comparing: "%2F" becomes "/" and "+" a space. The Basque id
  // carries its date as day, month and two-digit year, so 150324 reads as 2024-03-15 and 251019 as
  // 2019-10-25. A negative total is read, but a zero one, one with a decimal comma or one stated
  // twice refuses the whole code; no partial reading comes back.
  const Case cases[] = {
      {v + "?nif=B11111111&numserie=F-2024%2F0153&fecha=15-03-2024&importe=1234.50", "B11111111", "F-2024/0153",
       "2024-03-15", "1234.50"},
      // The second path, keys in another order, a lower-case NIF, an amount without cents.
      {v + "NoVerifactu?importe=241.4&fecha=01-09-2024&numserie=12345678+G33&nif=89890001k", "89890001K",
       "12345678 G33", "2024-09-01", "241.40"},
      {"https://prewww2.aeat.es/wlpl/TIKE-CONT/validarqr/?nif=B1&numserie=A1&fecha=31-12-2023&importe=-10.00", "B1",
       "A1", "2023-12-31", "-10.00"},
      // Basque codes: with a series (joined to the number) and without one.
      {"https://batuz.eus/QRTBAI/?id=TBAI-B33333333-150324-btFpwP8dcLGAF-237&s=A&nf=2024-0099&i=87.10&cr=007",
       "B33333333", "A-2024-0099", "2024-03-15", "87.10"},
      {"https://tbai.egoitza.gipuzkoa.eus/qr/?id=TBAI-00000006Y-251019-btFpwP8dcLGAF-237&s=&nf=27174&i=4.70&cr=1",
       "00000006Y", "27174", "2019-10-25", "4.70"},
      // Not tax codes, or tax codes that do not read.
      {"https://www.acme-suministros.example/contacto", "-", "-", "-", "-"},
      {v + "?nif=B11111111&numserie=F1&fecha=15-03-2024", "-", "-", "-", "-"},               // no total
      {v + "?nif=B11111111&numserie=F1&fecha=31-02-2024&importe=1.00", "-", "-", "-", "-"},  // no such day
      {v + "?nif=B11111111&numserie=F1&fecha=2024-03-15&importe=1.00", "-", "-", "-", "-"},  // ISO date
      {v + "?nif=B11111111&numserie=F1&fecha=15-03-2024&importe=1.234,50", "-", "-", "-", "-"},
      {v + "?nif=B11111111&numserie=F1&fecha=15-03-2024&importe=0.00", "-", "-", "-", "-"},
      {v + "?nif=B11111111&numserie=F1&fecha=15-03-2024&importe=1.00&importe=2.00", "-", "-", "-", "-"},
      {"https://example.com/Other?nif=B11111111&numserie=F1&fecha=15-03-2024&importe=1.00", "-", "-", "-", "-"},
      {"https://batuz.eus/QRTBAI/?id=TBAI-B33333333-1503-x-1&nf=1&i=1.00", "-", "-", "-", "-"},
      {"TBAI-B33333333-150324-btFpwP8dcLGAF-237", "-", "-", "-", "-"},
      {"", "-", "-", "-", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const auto r = parse_tax_qr(c.code);
    // The total alone marks a case as refused, so a new row for an unreadable code must have "-"
    // there. The continue keeps the empty result from being dereferenced below.
    if (c.total == "-") {
      EXPECT_FALSE(r.has_value());
      continue;
    }
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->source, "qr");
    EXPECT_EQ(text(r->vat_number), c.vat);
    EXPECT_EQ(text(r->invoice_number), c.number);
    EXPECT_EQ(date(r->invoice_date), c.date);
    EXPECT_EQ(money(r->total_amount), c.total);
    // A tax code states just the four fields above. The others must stay empty, or the merge would
    // credit the code with values it never gave.
    EXPECT_FALSE(r->company_name || r->amount_excl_vat || r->vat_amount || r->due_date);
  }
}

// The opening tag brings the namespace declarations with it, and the caller must give both tags
// the same prefixed name, or the document is not well formed.
std::string cii(const std::string& root_open, const std::string& body, const std::string& root_close) {
  return "<?xml version=\"1.0\"?>" + root_open + body + root_close;
}

TEST(CrossIndustryInvoice, MatchesElementsByNamespaceWhateverThePrefix) {
  // One document, written with three sets of prefixes (default namespace included).
  const char* rsm = "urn:un:unece:uncefact:data:standard:CrossIndustryInvoice:100";
  const char* ram = "urn:un:unece:uncefact:data:standard:ReusableAggregateBusinessInformationEntity:100";
  const char* udt = "urn:un:unece:uncefact:data:standard:UnqualifiedDataType:100";
  // Takes the prefixes for the root, the business and the data type namespaces. An empty one makes
  // that namespace the default; at most one may be empty, since two default declarations on the
  // same root element would be a repeated attribute.
  auto doc = [&](const std::string& r, const std::string& a, const std::string& u) {
    // With the prefix "rsm" this gives "rsm:ExchangedDocument"; with an empty one the name stays
    // bare and falls into the default namespace.
    auto R = [&](const std::string& n) { return r.empty() ? n : r + ":" + n; };
    auto A = [&](const std::string& n) { return a.empty() ? n : a + ":" + n; };
    auto U = [&](const std::string& n) { return u.empty() ? n : u + ":" + n; };
    auto ns = [](const std::string& p, const char* uri) {
      return std::string(" xmlns") + (p.empty() ? "" : ":" + p) + "=\"" + uri + "\"";
    };
    // The inner text goes in as it is, so that elements can be nested; text content must therefore
    // arrive already escaped, as "&amp;" does below. Attributes must begin with a space.
    auto el = [](const std::string& name, const std::string& inner, const std::string& attrs = "") {
      return "<" + name + attrs + ">" + inner + "</" + name + ">";
    };
    // The body holds near misses on purpose: spaces around the number, a tax number ahead of the
    // VAT number, a buyer with a VAT number too, a tax total in dollars ahead of the one in euros,
    // and an amount due of 50.00 beside the total of 119.00. Taking the first match or the wrong
    // party fails a check below.
    const std::string body =
        el(R("ExchangedDocument"), el(A("ID"), " RE-2024-001 ") +
                                       el(A("IssueDateTime"), el(U("DateTimeString"), "20240229", " format=\"102\""))) +
        el(R("SupplyChainTradeTransaction"),
           el(A("ApplicableHeaderTradeAgreement"),
              el(A("SellerTradeParty"),
                 el(A("Name"), "Müller &amp; Söhne GmbH") +
                     el(A("SpecifiedTaxRegistration"), el(A("ID"), "201/113/40209", " schemeID=\"FC\"")) +
                     el(A("SpecifiedTaxRegistration"), el(A("ID"), "DE123456789", " schemeID=\"VA\""))) +
                  el(A("BuyerTradeParty"),
                     el(A("Name"), "Buyer") +
                         el(A("SpecifiedTaxRegistration"), el(A("ID"), "ESB22222222", " schemeID=\"VA\"")))) +
               el(A("ApplicableHeaderTradeSettlement"),
                  el(A("InvoiceCurrencyCode"), "EUR") +
                      el(A("SpecifiedTradePaymentTerms"),
                         el(A("DueDateDateTime"), el(U("DateTimeString"), "20240330", " format=\"102\""))) +
                      el(A("SpecifiedTradeSettlementHeaderMonetarySummation"),
                         el(A("TaxBasisTotalAmount"), "100.00") +
                             el(A("TaxTotalAmount"), "25.00", " currencyID=\"USD\"") +
                             el(A("TaxTotalAmount"), "19.00", " currencyID=\"EUR\"") +
                             el(A("GrandTotalAmount"), "119.00") + el(A("DuePayableAmount"), "50.00"))));
    // All three namespaces are declared on the root, so their prefixes hold for the whole body.
    return cii("<" + R("CrossIndustryInvoice") + ns(r, rsm) + ns(a, ram) + ns(u, udt) + ">", body,
               "</" + R("CrossIndustryInvoice") + ">");
  };
  // The first element spells out the tuple type because the list's element type is deduced from
  // it; bare braces give none.
  for (const auto& [r, a, u] :
       {std::tuple<std::string, std::string, std::string>{"rsm", "ram", "udt"}, {"", "x", "y"}, {"inv", "", "d"}}) {
    SCOPED_TRACE(r + "/" + a + "/" + u);
    const auto got = parse_einvoice_reading(doc(r, a, u));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->source, "xml");
    EXPECT_EQ(text(got->company_name), "Müller & Söhne GmbH");
    EXPECT_EQ(text(got->vat_number), "DE123456789");  // the VA registration, not the tax number
    EXPECT_EQ(text(got->invoice_number), "RE-2024-001");
    EXPECT_EQ(date(got->invoice_date), "2024-02-29");
    EXPECT_EQ(date(got->due_date), "2024-03-30");
    EXPECT_EQ(money(got->amount_excl_vat), "100.00");
    EXPECT_EQ(money(got->vat_amount), "19.00");  // in the invoice's currency
    // The grand total, 100.00 + 19.00, and not the 50.00 still payable.
    EXPECT_EQ(money(got->total_amount), "119.00");
  }

  // The right local names in a foreign namespace, another root, broken XML: no invoice.
  const std::string foreign = doc("rsm", "ram", "udt");
  std::string wrong_ns = foreign;
  // The address occurs just once, in the root's declaration, so this one replacement moves the
  // root to a foreign namespace while its local name stays right.
  wrong_ns.replace(wrong_ns.find(rsm), std::string(rsm).size(), "urn:example:other");
  for (const std::string& bad :
       {wrong_ns, std::string("<Invoice xmlns=\"urn:example:another-invoice-format:Invoice\"/>"),
        foreign.substr(0, foreign.size() / 2), std::string("not xml at all"), std::string(),
        // A document type: an invoice never declares one, so one here can only be an attack.
        "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY seller \"Acme\">]>" + foreign.substr(foreign.find("<rsm:"))}) {
    SCOPED_TRACE(bad.substr(0, 80));
    EXPECT_FALSE(parse_einvoice_reading(bad).has_value());
  }

  // An entity that expands without end is refused, not expanded.
  const std::string bomb =
      "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
      "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
      "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\"><!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\">"
      "<!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\"><!ENTITY h \"&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;\">]>"
      "<rsm:CrossIndustryInvoice xmlns:rsm=\"" +
      std::string(rsm) + "\">&h;&h;&h;&h;&h;&h;&h;&h;&h;&h;</rsm:CrossIndustryInvoice>";
  // Each entity is ten times the one before: a is 10 characters, h is 100 million, and the ten
  // uses of h in the body would make a thousand million.
  const auto bombed = parse_einvoice_reading(bomb);
  EXPECT_FALSE(bombed.has_value());
}

// The invoice number and date are fixed, so two readings built here can differ just in the VAT
// number and total the caller passes.
ExactReading qr_reading(const std::string& vat, const std::string& total) {
  ExactReading r;
  r.source = "qr";
  r.origin = "the tax QR code";
  r.vat_number = vat;
  r.invoice_number = "F-1";
  r.invoice_date = Date::from_ymd(2024, 3, 15);
  r.total_amount = Money::parse(total);
  return r;
}

// Built on the QR reading so that number and date agree. The name and the net amount are fields
// the code lacks, and they show what a single source contributes. The net stays 100.00 whatever
// the total is, so these merges also show that the two are not weighed against each other.
ExactReading xml_reading(const std::string& vat, const std::string& total) {
  ExactReading r = qr_reading(vat, total);
  r.source = "xml";
  r.origin = "the XML attachment factur-x.xml";
  r.company_name = "Acme GmbH";
  r.amount_excl_vat = Money::parse("100.00");
  return r;
}

TEST(ExactMerge, AgreeingSourcesWinDisagreeingOnesReopenTheFieldAndOwnNumbersAreNoField) {
  // Agreement: the prefixed and the bare VAT number are the same number; the first source's
  // spelling and name are kept.
  {
    // Country prefix and hyphen are left out of the comparison, so "ES-B11111111" equals
    // "B11111111". The QR reading comes first in the list, and its spelling is the one kept.
    const auto m = merge_exact_readings({qr_reading("B11111111", "10.00"), xml_reading("ES-B11111111", "10.00")}, {});
    EXPECT_EQ(text(m.vat_number.value), "B11111111");
    EXPECT_EQ(m.vat_number.source, "qr");
    EXPECT_EQ(money(m.total_amount.value), "10.00");
    EXPECT_EQ(text(m.company_name.value), "Acme GmbH");
    EXPECT_EQ(m.company_name.source, "xml");
    EXPECT_TRUE(m.warnings.empty());
    EXPECT_TRUE(m.any());
  }
  // Disagreement on the total: neither wins, one warning naming both.
  {
    const auto m = merge_exact_readings({qr_reading("B11111111", "10.00"), xml_reading("B11111111", "12.00")}, {});
    EXPECT_FALSE(m.total_amount.value);
    // The conflict flag tells a disputed field from one that no source stated; the value is empty
    // in both cases. The dispute stays with its own field, so the VAT number is unaffected.
    EXPECT_TRUE(m.total_amount.conflict);
    EXPECT_FALSE(m.vat_number.conflict);
    ASSERT_EQ(m.warnings.size(), 1u);
    EXPECT_NE(m.warnings[0].find("total_amount"), std::string::npos) << m.warnings[0];
    EXPECT_NE(m.warnings[0].find("10.00"), std::string::npos);
    EXPECT_NE(m.warnings[0].find("12.00"), std::string::npos);
  }
  // The business's own number, listed bare or prefixed, in any case: a warning, not a field.
  for (const std::set<std::string>& own :
       {std::set<std::string>{"B99999999"}, std::set<std::string>{" esb99999999 "}}) {
    // Both sides are normalised before comparing: " esb99999999 " loses its spaces, case and
    // prefix and matches as B99999999 does. Just the VAT number is dropped; the total from the
    // same reading stands.
    const auto m = merge_exact_readings({xml_reading("ESB99999999", "10.00")}, own);
    EXPECT_FALSE(m.vat_number.value);
    EXPECT_FALSE(m.vat_number.conflict);
    EXPECT_EQ(money(m.total_amount.value), "10.00");
    ASSERT_EQ(m.warnings.size(), 1u);
    EXPECT_NE(m.warnings[0].find("own VAT"), std::string::npos) << m.warnings[0];
  }
  EXPECT_FALSE(merge_exact_readings({}, {}).any());

  // Separators go and case is ignored, so "de 123.456.789" gives "123456789". "B12345678" begins
  // with a single letter and keeps it, and a bare "ES" is returned whole, not emptied.
  const std::pair<const char*, const char*> prefixes[] = {
      {"ESB12345678", "B12345678"}, {"de 123.456.789", "123456789"}, {"B12345678", "B12345678"}, {"ES", "ES"}};
  for (const auto& [in, out] : prefixes) EXPECT_EQ(vat_without_country_prefix(in), out) << in;
}

TEST(ExactSources, TextThatAnnouncesACode) {
  // Case does not matter, but the marker must stand as a word of its own: "QRS" and "ESTBAIRO"
  // contain QR and TBAI inside longer words and announce nothing.
  const std::pair<const char*, bool> cases[] = {
      {"QR tributario:", true},        {"VERI*FACTU", true},   {"Factura verifactu", true},
      {"TBAI-B33333333-150324", true}, {"TicketBAI", true},    {"Código QR", true},
      {"Total 10,00 €", false},        {"QRS LIMITED", false}, {"ESTBAIRO", false},
  };
  for (const auto& [t, expected] : cases) EXPECT_EQ(text_announces_tax_code(t), expected) << t;
}

TEST(ExactSources, CodesAndAttachmentsOfRealPdfs) {
  struct Case {
    const char* file;
    std::size_t codes;  // QR codes decoded on page 1
    std::string total;  // total of the tax code among them, "-" for none
  };
  const Case cases[] = {
      {"qr_verifactu.pdf", 1, "1234.50"}, {"qr_ticketbai.pdf", 1, "87.10"},
      {"qr_two_codes.pdf", 2, "1234.50"},  // a web address beside the tax code
      {"qr_damaged.pdf", 0, "-"},         {"digital_invoice.pdf", 0, "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Page 1 is asked for twice, yet its codes must be counted once, and asking for page 7 must
    // neither add a code nor fail.
    const auto codes = read_qr_codes_on_pdf_pages(pdf_fixture(c.file), {1, 1, 7});
    EXPECT_EQ(codes.size(), c.codes);
    // Codes that do not parse as tax codes are dropped here: the file with two codes gives two
    // texts but one reading.
    const auto readings = tax_readings(codes);
    // The empty check comes first because front() on an empty vector is undefined.
    EXPECT_EQ(readings.empty() ? std::string("-") : money(readings.front().total_amount), c.total);
    EXPECT_LE(readings.size(), 1u);
    EXPECT_TRUE(read_embedded_invoices(pdf_fixture(c.file)).empty());
  }

  for (const char* file : {"cii_attachment.pdf", "cii_other_prefixes.pdf"}) {
    SCOPED_TRACE(file);
    const auto xml = read_embedded_invoices(pdf_fixture(file));
    // An assertion and not an expectation, since xml[0] is read below; a failure ends the whole
    // test, including the unreadable files at the end.
    ASSERT_EQ(xml.size(), 1u);
    EXPECT_EQ(xml[0].origin, "the XML attachment factur-x.xml");
    EXPECT_EQ(text(xml[0].company_name), "Müller Bürobedarf GmbH");
    // The reading keeps the country prefix as the attachment writes it; the prefix is disregarded
    // later, when the merge compares numbers.
    EXPECT_EQ(text(xml[0].vat_number), "ESB11111111");
    EXPECT_EQ(text(xml[0].invoice_number), "INV-2024-077");
    EXPECT_EQ(date(xml[0].invoice_date), "2024-03-15");
    EXPECT_EQ(date(xml[0].due_date), "2024-04-14");
    EXPECT_EQ(money(xml[0].amount_excl_vat), "1020.25");
    EXPECT_EQ(money(xml[0].vat_amount), "214.25");
    // The three amounts fit together: 1020.25 + 214.25 = 1234.50.
    EXPECT_EQ(money(xml[0].total_amount), "1234.50");
  }
  // A file that is damaged, encrypted, no PDF at all or absent gives an empty list from both
  // readers. An exception from either would fail the test, so callers can treat such a file like
  // one without codes or attachments.
  for (const char* file : {"damaged.pdf", "encrypted.pdf", "not_a_pdf.pdf", "no_such_file.pdf"}) {
    EXPECT_TRUE(read_embedded_invoices(pdf_fixture(file)).empty()) << file;
    EXPECT_TRUE(read_qr_codes_on_pdf_pages(pdf_fixture(file), {1}).empty()) << file;
  }
}

}  // namespace
}  // namespace fenra
