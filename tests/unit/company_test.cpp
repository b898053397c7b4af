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

struct NameCase {
  const char* filename;
  std::optional<long long> number;
  std::optional<const char*> hint;
};

TEST(CompanyFromFilename, NumberAndHint) {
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
      EXPECT_EQ(hint, std::string(*c.hint));
    } else {
      EXPECT_FALSE(hint.has_value());
    }
  }
}

TEST(CompanyFromFilename, WarnsWithTheNameAsPassed) {
  testing::LogCapture log("pdf_extractor");
  EXPECT_FALSE(parse_pdf_number_from_filename("uploads/Acme.pdf").has_value());
  EXPECT_TRUE(log.has(spdlog::level::warn,
                      "Could not extract pdf_number from filename: uploads/Acme.pdf"))
      << log.dump();
}

struct LineCase {
  const char* line;
  const char* name;
};

TEST(CompanyName, CutFromLine) {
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

struct MatchCase {
  const char* hint;
  std::string text;
  std::optional<std::string> name;
  double confidence;
};

TEST(CompanyName, FuzzyMatchInText) {
  const std::string long_line = "ACME " + std::string(200, 'x');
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
    SCOPED_TRACE(std::string(c.hint) + " / " + c.text.substr(0, 60));
    const auto [name, confidence] = fuzzy_match_company_in_text(c.hint, c.text);
    EXPECT_EQ(name, c.name);
    EXPECT_DOUBLE_EQ(confidence, c.confidence);
  }
}

TEST(CompanyName, ScoreOfExactlyFortyIsEnough) {
  // Best window: 2 of 6 characters in common (100 * (1 - 8/12) would be 33.3; the best window
  // here scores exactly 40.0), with no legal-form suffix on the line.
  auto [name, confidence] = fuzzy_match_company_in_text("FBEFHH", "HXEYFD");
  EXPECT_EQ(name, "HXEYFD");
  EXPECT_DOUBLE_EQ(confidence, 0.4);
}

TEST(CompanyName, SuffixPatternMatchesInsideWords) {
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
