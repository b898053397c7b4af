// The PDF number and company hint from file names, and the company name found in invoice text.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/services/pdf/pdf_extractor.hpp"
#include "app/util/regex.hpp"
#include "support/a_pdf_support.hpp"

namespace fenra {
namespace {

// In hint, nullopt means that the name yields no hint at all, while "" means that the place for a
// hint was there but held nothing.
struct NameCase {
  const char* filename;
  std::optional<long long> number;
  std::optional<const char*> hint;
};

TEST(CompanyFromFilename, NumberAndHint) {
  // The number is read before the first underscore and the hint after the last one: "17_Fra 0153
  // marzo_Acme Suministros.pdf" gives 17 and "Acme Suministros", and the middle part is ignored.
  // Folders and the last extension go first, and blanks around either part are trimmed, so
  // "17_Acme_ .pdf" has an empty hint. Without an underscore there is neither number nor hint. The
  // two parts are independent: a number that can't be read leaves the hint intact.
  const std::vector<NameCase> cases = {
      {"17_Fra 0153 marzo_Acme Suministros.pdf", 17, "Acme Suministros"},
      {"0042_scan.PDF", 42, "scan"},
      {"17_Factura_Acme.final.pdf", 17, "Acme.final"},
      {"Acme.pdf", std::nullopt, std::nullopt},
      {"17-Acme.pdf", std::nullopt, std::nullopt},
      {"17_.pdf", 17, ""},
      {"17_Acme_ .pdf", 17, ""},
      {"/srv/facturas/2024/03/17_x_Acme.pdf", 17, "Acme"},
      {" 17 _Acme.pdf", 17, "Acme"},
      {"+17_Acme", 17, "Acme"},
      {"-3_Acme.pdf", -3, "Acme"},
      {"99999999999999999999_Acme.pdf", std::nullopt, "Acme"},  // beyond any PDF number
      {"_Acme.pdf", std::nullopt, "Acme"},
      {".17_Acme", std::nullopt, "Acme"},  // a leading dot starts no extension
      {"dir.v2/17_Acme", 17, "Acme"},     // dots of folders are not extensions
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename);
    EXPECT_EQ(parse_pdf_number_from_filename(c.filename), c.number);
    const auto hint = parse_company_from_filename(c.filename);
    if (c.hint) {
      // The table holds a char pointer; building a string from it makes this a comparison of text
      // and not of addresses.
      EXPECT_EQ(hint, std::string(*c.hint));
    } else {
      EXPECT_FALSE(hint.has_value());
    }
  }
}

TEST(CompanyFromFilename, WarnsWithTheNameAsPassed) {
  // The capture has to exist before the call, or the warning would be missed.
  testing::LogCapture log("pdf_extractor");
  EXPECT_FALSE(parse_pdf_number_from_filename("uploads/Acme.pdf").has_value());
  // The warning keeps the folder "uploads/", although the parsing itself looks at the bare file
  // name.
  EXPECT_TRUE(log.has(spdlog::level::warn,
                      "Could not extract pdf_number from filename: uploads/Acme.pdf"))
      << log.dump();
}

struct LineCase {
  const char* line;
  const char* name;
};

TEST(CompanyName, CutFromLine) {
  // Leading numbers and punctuation are stripped first, then the line is cut after a legal form,
  // and failing that before an amount. "2024/03: Acme Inc." loses its date and "Acme Suministros
  // 1.210,00 €" its price, while the amount before a lower-case "eur" stays. Legal forms also
  // match inside words, so "Casa Pepe" ends at "Casa". In "ASESORES LLP y ASOCIADOS" the cut
  // passes over LLP and falls inside the last word. "ab 12,00 €" stays whole because only two
  // characters would be left.
  const std::vector<LineCase> cases = {
      {"12 ACME SUMINISTROS S.L. C/ Mayor 3", "ACME SUMINISTROS S.L."},
      {"1. Acme Suministros SL - CIF B11111111", "Acme Suministros SL"},
      {"2024/03: Acme Inc.", "Acme Inc."},
      {"Acme Suministros 1.210,00 €", "Acme Suministros"},
      {"Acme 1.210,00 eur", "Acme 1.210,00 eur"},
      {"Total: 12,00", "Total:"},
      {"ab 12,00 €", "ab 12,00 €"},
      {"Casa Pepe", "Casa"},
      {"Transportes SAS", "Transportes SA"},
      {"ASESORES LLP y ASOCIADOS", "ASESORES LLP y ASOCIA"},
      {"Cooperativa S.L.L.", "Cooperativa S.L."},
      // Ltd. is tried before Ltda., so the match is "Ltd": the dot after "a" is not part of it.
      {"Consultoría Acme Cía. Ltda.", "Consultoría Acme Cía. Ltd"},
      // A suffix cut that leaves under three characters falls back to the amount rule.
      {"  12 SA 1.000,00 €", "12 SA 1.000,00 €"},
      {"   ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(_extract_entity_from_line(c.line), c.name);
  }
}

// The confidence runs from 0.0 to 1.0, and a row without a name expects exactly 0.0.
struct MatchCase {
  const char* hint;
  std::string text;
  std::optional<std::string> name;
  double confidence;
};

TEST(CompanyName, FuzzyMatchInText) {
  // That makes 205 characters, over the limit even though the line begins with the hint.
  const std::string long_line = "ACME " + std::string(200, 'x');
  // Case is ignored, and between lines with equal scores the earlier one wins, as the two Acme
  // lines show. A hint needs at least two characters after trimming, so " A " finds nothing.
  // "ACME" against "ACNE" shares three letters, 100 * (1 - 2/8) = 75; the expected 0.77 is for a
  // line that also ends in a legal form.
  const std::vector<MatchCase> cases = {
      {"Acme", "FACTURA\nACME SUMINISTROS S.L.\nCIF: B11111111", "ACME SUMINISTROS S.L.", 1.0},
      {"Acme", "ACME SUMINISTROS S.L.\nAcme Servicios S.A.", "ACME SUMINISTROS S.L.", 1.0},
      {"ACME", "ACNE LTD", "ACNE LTD", 0.77},
      {"XYZ", "FACTURA\nTOTAL 100,00 €", std::nullopt, 0.0},
      {"A", "ACME SUMINISTROS S.L.", std::nullopt, 0.0},
      {" A ", "ACME SUMINISTROS S.L.", std::nullopt, 0.0},
      {"", "ACME SUMINISTROS S.L.", std::nullopt, 0.0},
      {"Acme", "", std::nullopt, 0.0},
      // Lines over 200 characters are never candidates, however well they match.
      {"Acme", long_line, std::nullopt, 0.0},
      {"Acme", long_line + "\nAcme", "Acme", 1.0},
      // Exactly 200 characters after trimming is still a candidate.
      {"Acme", "  ACME " + std::string(195, 'x') + "  ", "ACME " + std::string(195, 'x'), 1.0},
      // Upper-casing is full Unicode mapping: ß becomes SS on both sides.
      {"Straße", "STRASSE GMBH", "STRASSE GMBH", 1.0},
  };
  for (const auto& c : cases) {
    // The cut at 60 keeps the 200-character rows from flooding a failure message.
    SCOPED_TRACE(std::string(c.hint) + " / " + c.text.substr(0, 60));
    const auto [name, confidence] = fuzzy_match_company_in_text(c.hint, c.text);
    EXPECT_EQ(name, c.name);
    EXPECT_DOUBLE_EQ(confidence, c.confidence);
  }
}

// The lower bound is inclusive: a best score of 40 must still give a name, so a change from "at
// least" to "more than" would fail here.
TEST(CompanyName, ScoreOfExactlyFortyIsEnough) {
  // Best window: 2 of 6 characters in common (100 * (1 - 8/12) would be 33.3; the best window
  // here scores exactly 40.0), with no legal-form suffix on the line.
  auto [name, confidence] = fuzzy_match_company_in_text("FBEFHH", "HXEYFD");
  // The window "EYFD" at the end of the line shares E and F with the hint: 100 * (1 - 6/10) = 40,
  // reported as 0.4.
  EXPECT_EQ(name, "HXEYFD");
  EXPECT_DOUBLE_EQ(confidence, 0.4);
}

TEST(CompanyName, SuffixPatternMatchesInsideWords) {
  // This loose pattern differs from has_legal_form, which wants whole words: "Casa" matches here,
  // but "Casa Pepe" has no legal form there. Tightening the pattern would change these results and
  // the cuts expected of _extract_entity_from_line.
  const auto& re = pdf_patterns::ENTITY_SUFFIXES();
  for (const char* line : {"Casa", "Pagar", "Asociados", "SAS", "GmbH", "ltd"}) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(re.contains(line));
  }
  EXPECT_FALSE(re.contains("FACTURA"));
  EXPECT_FALSE(re.contains("TOTAL 100,00 €"));
}

}  // namespace
}  // namespace fenra

// ---------------------------------------------------------------- beyond the hint

namespace fenra {
namespace {

// An empty list is a proper answer: a piece made of labels, numbers, addresses or contact details
// names nobody.
TEST(CompanyPhrases, CutFromMergedLines) {
  struct Case {
    const char* piece;
    std::vector<std::string> phrases;
  };
  // Labels, reference numbers and street addresses are taken out, and what remains is the name.
  // "Numero de Orden ES9812110233 DECATHLON ESPANA SAU" loses both the label and the number after
  // it, and "Lieferant GmbH Lieferantenstraße 20" loses the street. A label can stand on either
  // side, as "VSNR: 4711-0815" does after the insurance name.
  const std::vector<Case> cases = {
      {"Numero de Orden ES9812110233 DECATHLON ESPANA SAU", {"DECATHLON ESPANA SAU"}},
      {"FACTUUR. Coolblue B.V.", {"Coolblue B.V."}},
      {"Polígono Industrial Norte, nave 7 Nº factura: F-2024-0157", {}},
      {"contactus@oyorooms.com", {}},
      {"Rechnungsnummer: R0005532486", {}},
      {"Allgemeine Haftpflichtversicherung VSNR: 4711-0815", {"Allgemeine Haftpflichtversicherung"}},
      {"Name: Lieferant GmbH", {"Lieferant GmbH"}},
      {"Lieferant GmbH Lieferantenstraße 20", {"Lieferant GmbH"}},
      {"ACME SUMINISTROS S.L. C/ Mayor 3", {"ACME SUMINISTROS S.L."}},
      // A comma before a legal form stays in the name; any other comma parts two phrases.
      {"Acme, S.L. - CIF B11111111", {"Acme, S.L."}},
      {"YourCompany, Mitchell Admin", {"YourCompany", "Mitchell Admin"}},
      {"Tel: 0034916573767 www.decathlon.es", {}},
      {"Factura", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.piece);
    // Comparing the vectors checks the order too: phrases come out from left to right.
    EXPECT_EQ(company_phrases(c.piece), c.phrases);
  }
}

TEST(CompanyPhrases, LegalFormsAreWholeWords) {
  // "Acme KG" counts but the unit in "Olive Oil 1.00 kg" doesn't. "Transportes SAS" is accepted
  // here as a whole form, where _extract_entity_from_line stops at "SA".
  const std::vector<std::pair<const char*, bool>> cases = {
      {"Amazon EU S.a.r.L.", true}, {"DECATHLON ESPANA SAU", true}, {"Coolblue B.V.", true},
      {"Transportes SAS", true},    {"Acme KG", true},              {"Oravel Stays Pvt. Ltd.", true},
      {"Acme, S.L.", true},         {"Au bon moulin SARL", true},   {"Lieferant GmbH", true},
      // Inside a word or an address, in a unit or a plain word, no legal form stands.
      {"contactus@oyorooms.com", false}, {"Casa Pepe", false}, {"Pagar", false}, {"ASOCIADOS", false},
      {"Olive Oil 1.00 kg", false},      {"Salsa Picante", false},
  };
  for (const auto& [phrase, legal] : cases) {
    SCOPED_TRACE(phrase);
    EXPECT_EQ(has_legal_form(phrase), legal);
  }
}

TEST(CompanyHint, LooksLikeAName) {
  // A digit alone doesn't rule a hint out, as "coolblue2" shows. Paperwork words do, with or
  // without a number behind them ("scan", "scan0001"), and so do bare numbers, e-mail addresses
  // and the three letters of "oyo".
  const std::vector<std::pair<const char*, bool>> cases = {
      {"Acme Suministros", true}, {"coolblue2", true},   {"Decathlon", true},    {"12345", false},
      {"F-2024-0157", false},     {"INV0042", false},    {"oyo", false},         {"scan", false},
      {"Factura", false},         {"scan0001", false},   {"info@acme.es", false}, {"Rechnung", false},
  };
  for (const auto& [hint, name] : cases) {
    SCOPED_TRACE(hint);
    EXPECT_EQ(hint_looks_like_name(hint), name);
  }
}

// Each row gives the clues from one invoice and the reading expected from them.
struct ReadingCase {
  const char* what;
  std::optional<std::string> hint;
  // When this is empty, the test passes the phrase reading in its place.
  std::string text;     // the plain text
  // A tab parts pieces that stand side by side on one line, which the plain text would run
  // together.
  std::string phrases;  // the phrase reading; empty: the plain text
  // Names of the business itself, which must not be taken for the seller even if case or commas
  // differ: "Mi Empresa, S.L." also covers "MI EMPRESA S.L.".
  std::vector<std::string> own;
  std::optional<std::string> name;
  bool sure;  // confidence at 0.7 or above
};

TEST(CompanyReading, SellerPhraseAndItsFlag) {
  // The rows pair up to show what makes a reading sure. One address at the top leaves "North Desk"
  // sure, but a second party's address makes the same name doubtful. Two legal names with no other
  // clue give the first one, below 0.7. The hint "oyo" doesn't look like a name, so the payee is
  // found by the label on the line before it.
  const std::vector<ReadingCase> cases = {
      {"the fuzzy match stands when clean", "Acme", "FACTURA\nACME SUMINISTROS S.L.\nCIF: B11111111", "", {},
       "ACME SUMINISTROS S.L.", true},
      {"two parties' addresses at the top and nothing to tell the seller: the hint's name is checked", "NorthDesk",
       "North Desk\n4557 Silva St\nFremont CA 94538\nSouth Works, Mary Admin\n215 Vine St\nScranton PA 18503\n"
       "Invoice INV/0008",
       "", {}, "North Desk", false},
      {"one address at the top: the hint's name stands", "NorthDesk",
       "North Desk\n4557 Silva St\nFremont CA 94538\nInvoice INV/0008", "", {}, "North Desk", true},
      {"a merged line gives its phrase", "decathlon",
       "FACTURA\nNumero de Orden ES9812110233 DECATHLON ESPANA SAU\nFecha 21.03.24 C/ SALVADOR DE MADARIAGA S/N",
       "FACTURA\nNumero de Orden\tES9812110233\tDECATHLON ESPANA SAU\nFecha\t21.03.24\tC/ SALVADOR DE MADARIAGA S/N",
       {}, "DECATHLON ESPANA SAU", true},
      {"a whole legal form, not the one cut inside it", "de", "Amazon EU S.a.r.L.\n5 Rue Plaetis\nL-2338 Luxembourg",
       "", {}, "Amazon EU S.a.r.L.", true},
      {"the customer's block is skipped",
       std::nullopt, "",
       "FACTURA\n\nCliente:\nCLIENTE EJEMPLO S.L.\nC/ Mayor 1\n\nSUMINISTROS NORTE S.A.\nCIF A12345678", {},
       "SUMINISTROS NORTE S.A.", true},
      {"customer columns under their labels",
       std::nullopt, "",
       "INVOICE\nBill To:\tShip To:\nTaylor Store LLC\tTaylor Store LLC\n\nItem\tAmount\n\nPayable to: Repair Works Inc.",
       {}, "Repair Works Inc.", true},
      {"the business's own name is skipped", std::nullopt, "",
       "MI EMPRESA S.L.\nC/ Sol 2\n\nFactura de\tSuministros Norte S.L.", {"Mi Empresa, S.L."},
       "Suministros Norte S.L.", true},
      {"the payee named after a label", "oyo",
       "Hotel Details OYO 4189 Resort\nNote : All Payment to be made in favor of\nOravel Stays Pvt. Ltd.\n"
       "contactus@oyorooms.com",
       "", {}, "Oravel Stays Pvt. Ltd.", true},
      {"a hint that is a number vouches for nothing", "20240157", "Tienda Bonita\nCalle Luna 3\nTotal 12,00 €", "",
       {}, std::nullopt, false},
      {"a paperwork word vouches for nothing", "scan", "Scanner Shop\nCalle Luna 3\nTotal 12,00 €", "", {},
       std::nullopt, false},
      {"a street word without a number is part of a name", std::nullopt, "", "Via Celere S.L.\nMadrid", {},
       "Via Celere S.L.", true},
      {"two legal names and nothing to tell them apart", std::nullopt, "",
       "Factura\n\nArticulo\tPrecio\n\nBanco Grande S.A.\nSeguros Norte S.L.", {}, "Banco Grande S.A.", false},
      {"a name the hint finds without a legal form", "Sammy Maystone",
       "Sammy Maystone\nsmaystone4@fake.com INVOICE", "Sammy Maystone\nsmaystone4@fake.com\tINVOICE", {},
       "Sammy Maystone", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CompanyClues clues;
    clues.hint = c.hint;
    // The view points into the strings of c, which outlive the call.
    clues.text = c.text.empty() ? std::string_view(c.phrases) : std::string_view(c.text);
    clues.phrases = c.phrases;
    clues.own_names = c.own;
    const CompanyReading r = read_company_name(clues);
    EXPECT_EQ(r.name, c.name);
    // Confidence is compared only where a name is expected; in the other rows, sure plays no part.
    // The how text goes into the failure message.
    if (c.name) EXPECT_EQ(r.confidence >= 0.7, c.sure) << r.confidence << " " << r.how;
  }
}

}  // namespace
}  // namespace fenra
