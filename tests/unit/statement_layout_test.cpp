// Statement layouts told from a table's own rows: headings in eight languages, date orders and
// decimal marks decided by a column's values, the ways banks sign their amounts, files without
// headings, metadata above the headings and totals below the movements, and the reading of one
// line by a layout.
#include "app/services/bank/statement_layout.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app/services/bank/bank_importer.hpp"
#include "app/services/bank/statement_headings.hpp"
#include "support/test_app.hpp"

namespace fenra::bank_import {
namespace {

using Rows = std::vector<std::vector<RawCell>>;

// A table written as text: one line per row, fields split at `sep`, an empty field missing.
Rows table(std::string_view text, char sep = ';') {
  // Turns the literal tables of the tests into the cells a reader would hand over. A newline at
  // the very end adds no row, because start then equals text.size() and the loop stops, while an
  // empty line in the middle gives a row of one missing cell.
  Rows rows;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    const std::string_view line = text.substr(start, end - start);
    std::vector<RawCell> cells;
    std::size_t from = 0;
    // A line with n separators gives n + 1 cells, so "04/01/2024;Utenze;80,00;" ends in a missing
    // fourth cell. Leaving the loop only after the last field was pushed is what keeps that
    // trailing cell. Quotes mean nothing here: a separator inside a quoted field would still split
    // it.
    while (true) {
      const std::size_t to = line.find(sep, from);
      const std::string_view field = line.substr(from, to == std::string_view::npos ? line.npos : to - from);
      cells.push_back(field.empty() ? RawCell() : RawCell(std::string(field)));
      if (to == std::string_view::npos) {
        break;
      }
      from = to + 1;
    }
    rows.push_back(std::move(cells));
    // For the last line without a newline, end is text.size(), so start passes the end and the
    // outer loop stops.
    start = end + 1;
  }
  return rows;
}

// Feeds the rows in file order with their zero-based index and asks for the layout once, after the
// last one. The tests compare heading_row with these same indexes, so it can be used directly as
// an index into rows.
StatementLayout analyse(const Rows& rows) {
  LayoutAnalyser analyser;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    analyser.row(static_cast<std::uint32_t>(i), rows[i]);
  }
  return analyser.finish();
}

// The movements of the rows below the heading row, as read_line reads them.
std::vector<LineReading> movements(const StatementLayout& layout, const Rows& rows) {
  std::vector<LineReading> out;
  // Reading begins just below the headings, so metadata above them never reaches read_line. A
  // layout without a heading row starts at row 0, where the first line is already a movement.
  for (std::size_t i = layout.heading_row ? *layout.heading_row + 1 : 0; i < rows.size(); ++i) {
    LineReading line = read_line(layout, rows[i]);
    // Skipped lines, such as totals and repeated headings, are dropped, so an index into the
    // result counts movements and not rows of the file. Lines with unreadable cells stay in, with
    // their problems.
    if (!line.skip) {
      out.push_back(std::move(line));
    }
  }
  return out;
}

// A missing value becomes a text no amount or date can have, so a failed reading shows up as a
// plain mismatch in the test output and an empty optional is never dereferenced.
std::string text_of(const std::optional<Decimal>& d) {
  return d ? d->to_string() : "(none)";
}
std::string text_of(const std::optional<Date>& d) {
  return d ? d->iso() : "(none)";
}

// The layout's roles by column letter, "A=booking date B=amount …", to compare in one line.
std::string roles(const StatementLayout& layout) {
  // Follows the order of layout.columns and names just the columns listed there. A column without
  // a role therefore shows as a gap in the letters, as in "B=description D=amount".
  std::string out;
  for (const LayoutColumn& c : layout.columns) {
    out += (out.empty() ? "" : " ") + column_letters(c.column) + "=" + std::string(role_name(c.role));
  }
  return out;
}

// Looks for a part of a sentence, so the tests stay independent of the rest of its wording. An
// empty list mentions nothing.
bool mentions(const std::vector<std::string>& texts, std::string_view what) {
  return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(what) != t.npos; });
}

// ---- values ----

TEST(StatementLayoutValues, AmountsInEachWriting) {
  // Each case gives the decimal mark the column is supposed to have, with 0 for a column where
  // none was decided. The same text can then be an amount under one mark and nothing under the
  // other: "12,5" is 12.5 with a comma and no amount with a point.
  struct Case {
    std::string_view text;
    char mark;
    std::optional<std::string_view> expected;
  };
  // The currency may stand before or after the number, and a minus may lead, trail or be written
  // as parentheses: "(12.50)" and "12.50-" both give -12.50. The literals with \x escapes are
  // split before the digits because a hex escape takes in every hex digit that follows, so
  // "\xA0234" would be one escape and not a space followed by 234.
  const Case cases[] = {
      {"1.234,56", ',', "1234.56"},
      {"1,234.56", '.', "1234.56"},
      {"1'234.56", '.', "1234.56"},
      {"11'373.94", '.', "11373.94"},
      {"1 234,56 EUR", ',', "1234.56"},
      {"1\xC2\xA0"
       "234,56",
       ',', "1234.56"},
      {"1\xE2\x80\xAF"
       "234,56 \xE2\x82\xAC",
       ',', "1234.56"},
      {"$20.00", '.', "20.00"},
      {"-$1,036.47", '.', "-1036.47"},
      {"-\xE2\x82\xAC"
       "1.234,56",
       ',', "-1234.56"},
      {"USD 9.126,07", ',', "9126.07"},
      {"'579,68 USD", ',', "579.68"},
      {"(12.50)", '.', "-12.50"},
      {"12.50-", '.', "-12.50"},
      {"+5,00", ',', "5.00"},
      {"\xE2\x88\x92"
       "3.5",
       '.', "-3.5"},
      {"12,5", ',', "12.5"},
      {"1.234.567,89", ',', "1234567.89"},
      {"1084", ',', "1084"},
      // A mark that the column's format does not allow there is no amount, not a guess.
      {"12,5", '.', std::nullopt},
      {"1,234.56", ',', std::nullopt},
      {"1.23.4", '.', std::nullopt},
      {"12X", '.', std::nullopt},
      {"", '.', std::nullopt},
      {"EUR", '.', std::nullopt},
      // Undecided columns keep the older rule: a comma groups, a point is the decimal mark.
      {"1,234", 0, "1234"},
      {"-1.234", 0, "-1.234"},
  };
  for (const Case& c : cases) {
    // The mark 0 is spelled out as "none", since std::string(1, 0) would put a NUL character into
    // the trace.
    SCOPED_TRACE(std::string(c.text) + " with mark '" + (c.mark ? std::string(1, c.mark) : "none") + "'");
    const auto d = read_amount_in(c.text, c.mark);
    // Both sides become optional strings, so one comparison covers a wrong value, a missing one
    // and one that should be missing. Comparing texts also checks the decimals kept: "12,5" must
    // give "12.5" and "$20.00" must give "20.00".
    EXPECT_EQ(d ? std::optional<std::string>(d->to_string()) : std::nullopt,
              c.expected ? std::optional<std::string>(*c.expected) : std::nullopt);
  }
}

TEST(StatementLayoutValues, DatesInEachWritingAndOrder) {
  struct Case {
    std::string_view text;
    DateOrder order;
    std::optional<std::string_view> expected;
  };
  // The order matters just for dates written in numbers with the year last: "6/12/15" is 12 June
  // 2015 with the month first and 6 December 2015 with the day first. ISO days, 20240131 and month
  // names read the same under whatever order is passed. A date impossible in the given order is
  // refused and not retried in the other, and amounts such as "12.50" must not pass as dates.
  const Case cases[] = {
      {"10.10.2017", DateOrder::day_first, "2017-10-10"},
      {"23-Jan-15", DateOrder::month_first, "2015-01-23"},  // a month name needs no order
      {"3 f\xC3\xA9vr. 2024", DateOrder::day_first, "2024-02-03"},
      {"12. M\xC3\xA4rz 2024", DateOrder::day_first, "2024-03-12"},
      {"5 de mayo de 2024", DateOrder::day_first, "2024-05-05"},
      {"3 gener 2024", DateOrder::day_first, "2024-01-03"},
      {"15 giugno 2024", DateOrder::day_first, "2024-06-15"},
      {"31 mrt 2024", DateOrder::day_first, "2024-03-31"},
      {"7 de setembro de 2024", DateOrder::day_first, "2024-09-07"},
      {"Jan 5, 2024", DateOrder::day_first, "2024-01-05"},
      {"1 ago 2024", DateOrder::day_first, "2024-08-01"},
      {"2024-03-05", DateOrder::month_first, "2024-03-05"},
      {"2024-03-05T10:00:00Z", DateOrder::day_first, "2024-03-05"},
      {"2024-03-05 10:30:00", DateOrder::day_first, "2024-03-05"},
      {"20240131", DateOrder::day_first, "2024-01-31"},
      {"01/10/2019 06:50 PM", DateOrder::month_first, "2019-01-10"},
      {"6/12/15", DateOrder::month_first, "2015-06-12"},
      {"6/12/15", DateOrder::day_first, "2015-12-06"},
      {"01/04/20", DateOrder::day_first, "2020-04-01"},
      {"13/01/2024", DateOrder::month_first, std::nullopt},  // no 13th month
      {"ju 2024", DateOrder::day_first, std::nullopt},       // June or July
      {"5 Foo 2024", DateOrder::day_first, std::nullopt},
      {"12.50", DateOrder::day_first, std::nullopt},
      {"1.234,56", DateOrder::day_first, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto d = read_date_in(c.text, c.order);
    EXPECT_EQ(d ? std::optional<std::string>(d->iso()) : std::nullopt,
              c.expected ? std::optional<std::string>(*c.expected) : std::nullopt);
  }
}

// ---- headings in eight languages ----

TEST(StatementLayoutHeadings, EachLanguageGivesItsRolesOrderAndMark) {
  // Each case is a whole small statement with what the analyser should make of its columns and
  // what read_line should make of its first movement. The year-first order is set for the Dutch
  // case alone, whose dates are written as 20240102.
  struct Case {
    std::string_view name;
    std::string_view csv;
    std::string_view roles;
    std::string_view first_date;  // of the first movement: value date
    std::string_view first_amount;
    std::string_view first_reason;
    Decision date_decision;
    DateOrder order = DateOrder::day_first;
  };
  // With two date columns one is the booking date and the other the value date; a lone date column
  // is taken as the value date. "Valuta" has to be told by its cells: above 03/01/2024 it is the
  // value date, above EUR it is the currency. Dates like 03/01/2024 fit both orders, so the
  // language of the headings decides, whereas 13/01/2024 in the UK case decides by itself. In the
  // Dutch case the amount 12,50 gets its minus from "Af" in the column before it.
  const Case cases[] = {
      {"German",
       "Buchungstag;Wertstellung;Auftraggeber/Empf\xC3\xA4nger;Verwendungszweck;Betrag (EUR);Kontostand\n"
       "02.01.2024;03.01.2024;Stadtwerke;Abschlag Januar;-1.234,56;5.000,00\n"
       "04.01.2024;04.01.2024;Arbeitgeber GmbH;Gehalt;2.000,00;7.000,00",
       "A=booking date B=value date C=description D=description E=amount F=running balance (never read as an amount)",
       "2024-01-03", "-1234.56", "Stadtwerke \xC2\xB7 Abschlag Januar", Decision::by_form},
      {"French",
       "Date d'op\xC3\xA9ration;Date de valeur;Libell\xC3\xA9;D\xC3\xA9"
       "bit;Cr\xC3\xA9"
       "dit;Solde\n"
       "03/01/2024;04/01/2024;PRLV EDF;45,10;;1 200,00\n"
       "05/01/2024;05/01/2024;VIR SALAIRE;;2 000,00;3 200,00",
       "A=booking date B=value date C=description D=money out (debit) E=money in (credit) F=running balance (never "
       "read as an amount)",
       "2024-01-04", "-45.10", "PRLV EDF", Decision::by_language},
      {"Spanish",
       "Fecha;Fecha valor;Concepto;Importe;Saldo\n"
       "02/01/2024;02/01/2024;Recibo luz;-45,10;1.200,00\n"
       "05/01/2024;05/01/2024;Transferencia;1.000,00;2.200,00",
       "A=booking date B=value date C=description D=amount E=running balance (never read as an amount)", "2024-01-02",
       "-45.10", "Recibo luz", Decision::by_language},
      {"Catalan",
       "Data;Data valor;Concepte;Import;Saldo\n"
       "02/01/2024;03/01/2024;Rebut aigua;-20,00;500,00",
       "A=booking date B=value date C=description D=amount E=running balance (never read as an amount)", "2024-01-03",
       "-20.00", "Rebut aigua", Decision::by_language},
      {"Italian, Valuta as the value date",
       "Data;Valuta;Causale;Addebiti;Accrediti\n"
       "02/01/2024;03/01/2024;Bonifico;;150,00\n"
       "04/01/2024;04/01/2024;Utenze;80,00;",
       "A=booking date B=value date C=description D=money out (debit) E=money in (credit)", "2024-01-03", "150.00",
       "Bonifico", Decision::by_language},
      {"Italian, Valuta as the currency",
       "Data operazione;Descrizione;Importo;Valuta\n"
       "02/01/2024;Bonifico;1.150,00;EUR",
       "A=value date B=description C=amount D=currency", "2024-01-02", "1150.00", "Bonifico", Decision::by_language},
      {"Dutch",
       "Datum;Naam / Omschrijving;Af Bij;Bedrag (EUR);Mededelingen\n"
       "20240102;Albert Heijn;Af;12,50;Pinbetaling\n"
       "20240103;Werkgever BV;Bij;2000,00;Salaris",
       "A=value date B=description C=sign of the amount D=amount E=description", "2024-01-02", "-12.50",
       "Albert Heijn \xC2\xB7 Pinbetaling", Decision::by_form, DateOrder::year_first},
      {"Portuguese",
       "Data;Descri\xC3\xA7\xC3\xA3o;Valor;Saldo\n"
       "02/01/2024;Compra;-9,99;100,00",
       "A=value date B=description C=amount D=running balance (never read as an amount)", "2024-01-02", "-9.99",
       "Compra", Decision::by_language},
      {"English (UK), decided by a day above 12",
       "Date,Description,Paid out,Paid in,Balance\n"
       "02/01/2024,Tesco,12.30,,100.00\n"
       "13/01/2024,Salary,,1500.00,1600.00",
       "A=value date B=description C=money out (debit) D=money in (credit) E=running balance (never read as an amount)",
       "2024-01-02", "-12.30", "Tesco", Decision::by_value},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The separator is told from the heading row alone: a semicolon if it has one, otherwise a
    // comma. Looking at the whole text would give the same for these cases, but commas in the
    // amounts of a semicolon file must never be taken for separators.
    const char sep = c.csv.substr(0, c.csv.find('\n')).find(';') != std::string_view::npos ? ';' : ',';
    const Rows rows = table(c.csv, sep);
    const StatementLayout layout = analyse(rows);
    ASSERT_TRUE(layout.usable) << layout.refusal;
    EXPECT_EQ(layout.heading_row, 0u);
    EXPECT_EQ(roles(layout), c.roles);
    const LayoutColumn* date = layout.find(Role::value_date);
    // find gives a null pointer when no column has the role, so the test has to stop here before
    // the date format is read through it.
    ASSERT_NE(date, nullptr);
    EXPECT_EQ(date->date->decision, c.date_decision);
    EXPECT_EQ(date->date->order, c.order);
    const auto lines = movements(layout, rows);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(text_of(lines[0].value_date), c.first_date);
    EXPECT_EQ(text_of(lines[0].amount), c.first_amount);
    EXPECT_EQ(lines[0].reason, c.first_reason);
    // The message indexes problems[0] without a check. That works because the operands streamed
    // into a gtest expectation are evaluated only when it fails, and this one fails only when the
    // list has an element.
    EXPECT_TRUE(lines[0].problems.empty()) << lines[0].problems[0];
    EXPECT_FALSE(mentions(layout.doubts, "order")) << layout.doubts[0];
  }
}

TEST(StatementLayoutHeadings, KnownHeadingsKeepTheirColumnsAndNeedNoQuestion) {
  // The dates 02/01 and 03/01 fit both orders, and the layout must still be accepted without a
  // question. Columns B and H both hold texts that could describe the movement, so the case also
  // shows which of them is used.
  const Rows rows = table(
      "Fecha;Concepto;Movimiento;Importe;Divisa;Disponible;Observaciones;Beneficiario\n"
      "02/01/2024;Recibo luz;Recibo;-45,10;EUR;1.200,00;;Iberdrola\n"
      "03/01/2024;Transferencia;Abono;1.000,00;EUR;2.200,00;Alquiler;");
  const StatementLayout layout = analyse(rows);
  ASSERT_TRUE(layout.usable);
  EXPECT_TRUE(layout.found_by_known_headings);
  // The known headings map one description; a second one is no missing role and stays out.
  EXPECT_EQ(roles(layout),
            "A=value date B=description C=movement type D=amount E=currency F=running balance (never read as an "
            "amount) G=comments");
  // The message checks for an empty list first, since needs_confirmation could be true without any
  // doubt being listed.
  EXPECT_FALSE(layout.needs_confirmation()) << (layout.doubts.empty() ? "" : layout.doubts[0]);
  const auto lines = movements(layout, rows);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(text_of(lines[1].amount), "1000.00");
  EXPECT_EQ(lines[1].type, "Abono");
  EXPECT_EQ(lines[1].currency, "EUR");
  EXPECT_EQ(lines[1].comments, "Alquiler");
  EXPECT_EQ(text_of(lines[1].balance), "2200.00");
}

TEST(StatementLayoutHeadings, KnownHeadingsWithoutADateLeaveTheLayoutToTheValues) {
  // The known headings name the description, the amount and the currency but no date: the
  // column of dates is found by its values, and the user is asked about it.
  const Rows rows = table(
      "D\xC3\xAD"
      "a;Concepto;Importe;Divisa\n"
      "02/01/2024;Recibo luz;-45,10;EUR\n"
      "15/01/2024;Transferencia;1.000,00;EUR");
  // Makes sure the row does pass as known headings. Without this the test could succeed merely
  // because the headings were not recognised, and would no longer cover the step from known
  // headings without a date to the columns' values.
  ASSERT_TRUE(is_header_row(rows[0]));
  const StatementLayout layout = analyse(rows);
  ASSERT_TRUE(layout.usable) << layout.refusal;
  EXPECT_FALSE(layout.found_by_known_headings);
  // The date column was found by its values, so the layout is usable but still has to be
  // confirmed, and the doubt names the column by letter and heading.
  EXPECT_TRUE(layout.needs_confirmation());
  EXPECT_TRUE(mentions(layout.doubts,
                       "Column A \"D\xC3\xAD"
                       "a\": taken as the value date by its values"));
  const auto lines = movements(layout, rows);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(text_of(lines[0].value_date), "2024-01-02");
  EXPECT_EQ(text_of(lines[1].amount), "1000.00");
}

// ---- signs ----

TEST(StatementLayoutSigns, EachWayABankSignsItsAmounts) {
  // The cases pair a way of signing with the rule the analyser should pick and the signed amounts
  // read_line should then give. Checking both catches a right rule applied wrongly as well as a
  // wrong rule that happens to fit.
  struct Case {
    std::string_view name;
    std::string_view csv;
    SignRule rule;
    std::vector<std::string_view> amounts;
    bool doubt;  // the rule is a guess the user must confirm
  };
  // With debit and credit columns the column gives the sign and the sign in the cell is ignored: a
  // debit of -33.50 and one of 1500.00 become -33.50 and -1500.00, and a credit of -13.50 becomes
  // 13.50. A 0.00 in one column leaves the amount to the other. The inverted rule swaps every
  // sign, so a charge of 36.33 is -36.33 and a payment of -100.00 is 100.00. A type column is used
  // for signs only where the amounts carry none; beside -500.00 it changes nothing.
  const Case cases[] = {
      {"debit column of positive numbers",
       "Date,Description,Withdrawal,Deposit,RunningBalance\n"
       "08/17/2022,ATM,$103.00,,$858.47\n"
       "08/17/2022,Deposit Mobile,,$20.00,$878.47",
       SignRule::debit_credit,
       {"-103.00", "20.00"},
       false},
      {"debit column of negative numbers, a negative credit",
       "Date,Label,Debit,Credit,Balance\n"
       "12/15/2018,Credit 20.00,0.00,20.00,-10.00\n"
       "12/15/2018,Credit 13.50,0.00,-13.50,-23.50\n"
       "12/15/2018,Debit 33.50,-33.50,0.00,10.00\n"
       "12/15/2018,Debit 1500,\"1500.00\",0.00,1510.00",
       SignRule::debit_credit,
       {"20.00", "13.50", "-33.50", "-1500.00"},
       false},
      {"sign column of D and C",
       "Date,Description,Amount,D/C\n"
       "13/01/2024,Rent,500.00,D\n"
       "14/01/2024,Refund,20.00,C",
       SignRule::sign_column,
       {"-500.00", "20.00"},
       false},
      {"sign column of Soll and Haben",
       "Buchungstag;Text;Umsatz;Soll/Haben\n"
       "13.01.2024;Miete;500,00;S\n"
       "14.01.2024;Erstattung;20,00;H",
       SignRule::sign_column,
       {"-500.00", "20.00"},
       false},
      {"type column that says debit or credit",
       "Date;Description;Amount;Transaction Type\n"
       "6/12/15;Transfer from Checking;1,000.00;debit\n"
       "6/13/15;Transfer to Savings;2,000.00;credit",
       SignRule::type_column,
       {"-1000.00", "2000.00"},
       true},
      {"card export whose charges are positive",
       "Merchant Name,Card Used For Transaction,Date,Time,Amount\n"
       "Mobil,**** 1234,01/10/2019,06:50 PM,36.33\n"
       "Payment received,**** 1234,01/15/2019,09:00 AM,-100.00\n"
       "APL*ITUNES.COM/BILL,**** 4567,12/15/2018,05:08 PM,13.98\n"
       "Shell,**** 4567,12/16/2018,05:08 PM,40.00",
       SignRule::inverted,
       {"-36.33", "100.00", "-13.98", "-40.00"},
       true},
      {"card export already signed",
       "Fecha,Tarjeta,Comercio,Importe\n"
       "11/07/2025,4940,Netflix.com,-19.99\n"
       "09/07/2025,4940,Bonificacion,2.45\n"
       "24/06/2025,4940,Apple.com/bill,-9.99",
       SignRule::as_written,
       {"-19.99", "2.45", "-9.99"},
       false},
      {"charge column",
       "Date,Description,Charge\n"
       "13/01/2024,Coffee,3.50",
       SignRule::inverted,
       {"-3.50"},
       true},
      {"a column of one word on every line is no sign",
       "Date,Description,Amount,Funding\n"
       "13/01/2024,Ticket,25.00,credit\n"
       "14/01/2024,Ticket,10.00,credit",
       SignRule::as_written,
       {"25.00", "10.00"},
       false},
      {"signed amounts beside a type column keep their signs",
       "Date,Description,Amount,Type\n"
       "13/01/2024,Rent,-500.00,debit\n"
       "14/01/2024,Refund,20.00,credit",
       SignRule::as_written,
       {"-500.00", "20.00"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const char sep = c.csv.substr(0, c.csv.find('\n')).find(';') != std::string_view::npos ? ';' : ',';
    Rows rows = table(c.csv, sep);
    // table does not interpret quotes, so they are taken off here; one of the cases writes
    // "1500.00" in quotes. This suits only quoted fields without a separator inside, because the
    // line was split before.
    for (auto& row : rows) {
      for (auto& cell : row) {
        if (cell && cell->size() >= 2 && cell->front() == '"') {
          cell = cell->substr(1, cell->size() - 2);
        }
      }
    }
    const StatementLayout layout = analyse(rows);
    ASSERT_TRUE(layout.usable) << layout.refusal;
    EXPECT_EQ(layout.sign, c.rule);
    const auto lines = movements(layout, rows);
    // The sizes must agree before the loop, which uses the same index for the lines read and the
    // amounts expected.
    ASSERT_EQ(lines.size(), c.amounts.size());
    for (std::size_t k = 0; k < lines.size(); ++k) {
      EXPECT_EQ(text_of(lines[k].amount), c.amounts[k]) << "line " << k + 1;
      EXPECT_TRUE(lines[k].problems.empty()) << lines[k].problems[0];
    }
    // Works in both directions: a guessed rule must raise a doubt, and a rule the file states
    // clearly must raise none, so the dates and number formats of the clear cases may not leave a
    // question open either.
    EXPECT_EQ(!layout.doubts.empty(), c.doubt) << (layout.doubts.empty() ? "" : layout.doubts[0]);
  }
}

// ---- number formats and date orders decided by the whole column ----

TEST(StatementLayoutFormats, TheColumnDecidesWhatOneValueCannot) {
  // The first amount is nearly always "1,234", which alone can be 1.234 or 1234. What changes from
  // case to case is the second value, so a different reading of the first one can come only from
  // the rest of the column.
  struct Case {
    std::string_view name;
    std::vector<std::string_view> amounts;
    char mark;
    std::string_view first;  // the first value as read
    bool doubt;
  };
  // In "12,5" a single digit follows the comma, which cannot be a group of thousands, so "1,234"
  // becomes 1.234. "12.5" makes the point the decimal mark, which leaves the comma to group, and
  // "1,234" becomes 1234. The mark 0 stands for undecided, and that is a doubt only if the values
  // could be read in two ways: 50000 and 70000 cannot.
  const Case cases[] = {
      {"a later 12,5 makes 1,234 a decimal comma", {"1,234", "12,5"}, ',', "1.234", false},
      {"a later 0,75 too", {"1,234", "0,75"}, ',', "1.234", false},
      {"a later 1.234,56 too", {"1,234", "1.234,56"}, ',', "1.234", false},
      {"a later 12.5 makes it a thousands comma", {"1,234", "12.5"}, '.', "1234", false},
      {"a later 1,234.56 too", {"1,234", "1,234.56"}, '.', "1234", false},
      {"nothing decides: the older rule, and a question", {"1,234", "5,000"}, 0, "1234", true},
      {"whole amounts need no decimal mark", {"50000", "70000"}, 0, "50000", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rows rows = table("Date|Description|Amount", '|');
    // The day is raised before use, so the rows are dated 11/01/2024 and 12/01/2024. Both fit
    // either date order, so these layouts can carry a doubt about the order as well.
    int day = 10;
    for (std::string_view a : c.amounts) {
      rows.push_back({RawCell(std::to_string(++day) + "/01/2024"), RawCell("x"), RawCell(std::string(a))});
    }
    const StatementLayout layout = analyse(rows);
    ASSERT_TRUE(layout.usable);
    const LayoutColumn* amount = layout.find(Role::amount);
    ASSERT_NE(amount, nullptr);
    EXPECT_EQ(amount->number->decimal_mark, c.mark);
    EXPECT_EQ(text_of(movements(layout, rows)[0].amount), c.first);
    // Looks for the decimal mark alone and not for an empty list, because the dates of these rows
    // may raise a doubt of their own.
    EXPECT_EQ(mentions(layout.doubts, "decimal mark"), c.doubt);
  }
}

// Four of the cases begin with the same 01/02/2024, which is 2 January or 1 February depending on
// what else the file tells. The decision is compared along with the order, because day first can
// be known from the values or the language or be a mere fallback.
TEST(StatementLayoutFormats, DateOrderByValueLanguageOrAQuestion) {
  struct Case {
    std::string_view name;
    std::string_view headings;
    std::vector<std::string_view> dates;
    DateOrder order;
    Decision decision;
    std::string_view first;
  };
  // A number above 12 can only be a day, so 01/13/2024 sets month first and 13/01/2024 sets day
  // first for the whole column. When no value tells, German headings settle it, but English ones
  // do not, since both orders are in use in English; the day is then put first and the user is
  // asked. ISO days and month names need neither.
  const Case cases[] = {
      {"a month above 12 in second place",
       "Date|Description|Amount",
       {"01/02/2024", "01/13/2024"},
       DateOrder::month_first,
       Decision::by_value,
       "2024-01-02"},
      {"a day above 12 in first place",
       "Date|Description|Amount",
       {"01/02/2024", "13/01/2024"},
       DateOrder::day_first,
       Decision::by_value,
       "2024-02-01"},
      {"German headings",
       "Datum|Verwendungszweck|Betrag",
       {"01/02/2024", "03/02/2024"},
       DateOrder::day_first,
       Decision::by_language,
       "2024-02-01"},
      {"English headings cannot tell",
       "Date|Description|Amount",
       {"01/02/2024", "03/02/2024"},
       DateOrder::day_first,
       Decision::undecided,
       "2024-02-01"},
      {"ISO days",
       "Date|Description|Amount",
       {"2024-01-02", "2024-01-03"},
       DateOrder::year_first,
       Decision::by_form,
       "2024-01-02"},
      {"month names",
       "Date|Description|Amount",
       {"2 Jan 2024", "3 Jan 2024"},
       DateOrder::day_first,
       Decision::by_form,
       "2024-01-02"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rows rows = table(c.headings, '|');
    for (std::string_view d : c.dates) {
      rows.push_back({RawCell(std::string(d)), RawCell("x"), RawCell("-1.00")});
    }
    const StatementLayout layout = analyse(rows);
    ASSERT_TRUE(layout.usable);
    const LayoutColumn* date = layout.find(Role::value_date);
    ASSERT_NE(date, nullptr);
    EXPECT_EQ(date->date->order, c.order);
    EXPECT_EQ(date->date->decision, c.decision);
    // The question about the order must appear for an undecided column and for no other, so a
    // decision by value, language or form must not bother the user.
    EXPECT_EQ(mentions(layout.doubts, "Confirm the order"), c.decision == Decision::undecided);
    EXPECT_EQ(text_of(movements(layout, rows)[0].value_date), c.first);
  }
}

TEST(StatementLayoutFormats, AValueFarDownTheFileStillDecides) {
  // Memory does not grow with the file, but the counts of every row decide.
  Rows rows = table("Date|Description|Amount", '|');
  // Five hundred rows whose date and amount can both be read in two ways. An analyser that judged
  // by the first rows alone would leave both columns undecided.
  for (int k = 0; k < 500; ++k) {
    rows.push_back({RawCell("01/02/2024"), RawCell("x"), RawCell("1,234")});
  }
  // The one row that decides: 13 can only be a day, which puts the month first, and in 1,234.50
  // the comma groups and the point is the decimal mark.
  rows.push_back({RawCell("01/13/2024"), RawCell("x"), RawCell("1,234.50")});
  const StatementLayout layout = analyse(rows);
  ASSERT_TRUE(layout.usable);
  EXPECT_EQ(layout.find(Role::value_date)->date->order, DateOrder::month_first);
  EXPECT_EQ(layout.find(Role::amount)->number->decimal_mark, '.');
  // The first movement is read again with the finished layout. Its "1,234" is now 1234 and its
  // "01/02/2024" is 2 January, though neither says so by itself. This is why a line can be read
  // only after finish.
  EXPECT_EQ(text_of(read_line(layout, rows[1]).amount), "1234");
  EXPECT_EQ(text_of(read_line(layout, rows[1]).value_date), "2024-01-02");
}

TEST(StatementLayoutFormats, SpreadsheetDayNumbersInADateColumn) {
  // The date column mixes a spreadsheet's day number with an ISO day. Day 45292 is 2024-01-01, so
  // 45300, eight days later, is 2024-01-09. The same digits in another column would be a plain
  // number.
  const Rows rows = {{RawCell("Date"), RawCell("Description"), RawCell("Amount")},
                     {RawCell("45300"), RawCell("x"), RawCell("-1.5")},
                     {RawCell("2024-01-10"), RawCell("y"), RawCell("2")}};
  const StatementLayout layout = analyse(rows);
  ASSERT_TRUE(layout.usable);
  const auto lines = movements(layout, rows);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(text_of(lines[0].value_date), "2024-01-09");
  EXPECT_EQ(text_of(lines[1].value_date), "2024-01-10");
}

// ---- files without headings, metadata above them, totals below ----

TEST(StatementLayoutShapes, WithoutHeadingsColumnsAreToldByTheirValues) {
  // Columns D and G both hold unsigned numbers. G behaves as a balance: 9,000.00 less 1,500.00 is
  // 7,500.00, and 2,000.00 more is 9,500.00. Columns C and F hold texts too, but get no role. The
  // dates of 13 and 14 June put the month first.
  const Rows rows = table(
      "6/12/15|Transfer from Checking|Account Transfer|1,000.00|debit|Checking|9,000.00\n"
      "6/12/15|Transfer from Savings|Account Transfer|1,500.00|debit|Savings|7,500.00\n"
      "6/13/15|Transfer to Savings|Account Transfer|2,000.00|credit|Savings|9,500.00\n"
      "6/14/15|Transfer from Savings|Account Transfer|2,500.00|debit|Checking|7,000.00",
      '|');
  const StatementLayout layout = analyse(rows);
  ASSERT_TRUE(layout.usable) << layout.refusal;
  // The empty heading_row makes movements start at row 0, so all four rows must come back as
  // movements.
  EXPECT_FALSE(layout.heading_row);
  EXPECT_TRUE(layout.needs_confirmation());
  EXPECT_TRUE(mentions(layout.doubts, "no heading row"));
  EXPECT_EQ(roles(layout),
            "A=value date B=description D=amount E=movement type G=running balance (never read as an amount)");
  EXPECT_EQ(layout.sign, SignRule::type_column);
  EXPECT_EQ(layout.find(Role::value_date)->date->order, DateOrder::month_first);
  const auto lines = movements(layout, rows);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(text_of(lines[0].amount), "-1000.00");
  EXPECT_EQ(text_of(lines[2].amount), "2000.00");
  EXPECT_EQ(text_of(lines[2].value_date), "2015-06-13");
  EXPECT_EQ(lines[2].reason, "Transfer to Savings");
}

TEST(StatementLayoutShapes, MetadataAboveAndTotalsBelowDoNotMisleadTheLayout) {
  // The balance lines write a plain number that alone would say nothing; the footer's "1234.50"
  // would make the column's mark a point if it were counted.
  const Rows rows = table(
      "Kontoauszug;;;\n"
      "Konto;DE12 3456;;\n"
      "Zeitraum;01.01.2024 - 31.01.2024;;\n"
      ";;;\n"
      "Anfangssaldo;;;1.000,00\n"
      "Buchungstag;Verwendungszweck;Betrag;Saldo\n"
      "02.01.2024;Miete;-500,00;500,00\n"
      "Buchungstag;Verwendungszweck;Betrag;Saldo\n"
      "03.01.2024;Gehalt;1.234,50;1.734,50\n"
      "Summe;;1234.50;\n"
      "Endsaldo;;;1.734,50");
  // The heading row is the sixth, index 5, below the metadata, an empty row and an opening
  // balance. Its line appears again at index 7, among the movements, and must not move the start
  // of the table there.
  const StatementLayout layout = analyse(rows);
  ASSERT_TRUE(layout.usable) << layout.refusal;
  EXPECT_EQ(layout.heading_row, 5u);
  EXPECT_EQ(layout.find(Role::amount)->number->decimal_mark, ',');
  EXPECT_TRUE(layout.doubts.empty()) << layout.doubts[0];
  std::vector<std::string> notes;
  // Calls read_line directly, because movements would drop the skipped lines whose notes are
  // checked here. Each row below the headings adds one entry, its amount or the reason it was
  // skipped, so the list also shows the order.
  for (std::size_t i = 6; i < rows.size(); ++i) {
    const LineReading line = read_line(layout, rows[i]);
    notes.push_back(line.skip ? line.skip_note : text_of(line.amount));
  }
  // The "1234.50" in this list is the salary written 1.234,50 and read with the decimal comma, not
  // the figure on the "Summe" line, which is skipped.
  EXPECT_EQ(notes, (std::vector<std::string>{"-500.00", "the heading row repeated", "1234.50",
                                             "a total or balance line (\"Summe\")",
                                             "a total or balance line (\"Endsaldo\")"}));
}

TEST(StatementLayoutShapes, WhatIsNoStatementGetsNoLayoutOrAQuestion) {
  struct Case {
    std::string_view name;
    std::string_view csv;
  };
  const Case cases[] = {
      {"an order history",
       "order id,items,date,total,shipping\n"
       "112-163,Remover,2022-12-20,4.22,0\n"
       "D01-123,,pending,,\n"
       "D01-567,,pending,,\n"
       "111-174,,2025-04-11,,"},
      {"a price list", "Product,Price\nApple,1.20\nPear,0.90"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StatementLayout layout = analyse(table(c.csv, ','));
    // Either outcome will do, a refusal or a question. What must not happen is that such a table
    // is accepted without the user seeing it.
    EXPECT_TRUE(!layout.usable || layout.needs_confirmation()) << roles(layout);
    if (!layout.usable) {
      EXPECT_FALSE(layout.refusal.empty());
    }
  }
  // Order histories and payment processors' exports are told by their columns and refused; a
  // statement's own fee or quantity column is no such sign.
  const std::pair<std::string_view, bool> heading_rows[] = {
      {"order id,items,date,total,shipping", true},
      {"id,created,amount,amount_refunded,Customer Email,card_last4,cardBrand", true},
      {"Date,Description,Fee,Quantity,Amount,Balance", false},
      {"Fecha,Concepto,Importe,Saldo", false},
  };
  for (const auto& [headings, refused] : heading_rows) {
    SCOPED_TRACE(headings);
    const Rows rows = table(headings, ',');
    EXPECT_EQ(not_a_statement(rows[0]).has_value(), refused);
    // The same data row goes below each heading row, so a difference in the result can come only
    // from the headings. The check of a single row and the flag in the finished layout have to
    // agree.
    const StatementLayout layout = analyse(table(std::string(headings) + "\n1,2024-03-05,3.00,4,5,6,7", ','));
    EXPECT_EQ(layout.not_a_statement, refused);
    if (refused) {
      EXPECT_FALSE(layout.usable);
      // rfind with position 0 can match only at the start of the text, so this tests for the
      // prefix; what follows it may vary with the columns.
      EXPECT_EQ(layout.refusal.rfind("This is not a bank statement", 0), 0u) << layout.refusal;
    }
  }
  // Headings alone describe a statement without movements: nothing to store, nothing to ask.
  const StatementLayout headings_only = analyse(table("Date,Description,Amount", ','));
  EXPECT_TRUE(headings_only.usable);
  EXPECT_EQ(roles(headings_only), "A=value date B=description C=amount");
}

// ---- reading lines ----

TEST(StatementLayoutLines, UnreadableCellsAreProblemsAndTextsAreJoinedOnce) {
  // The first movement's text begins with "Solde", a word for a balance, and yet it is a movement
  // and must not be skipped as a balance line. The second repeats "Virement postal" in two of its
  // three description columns. The third has a day that February lacks and a debit that is no
  // number.
  const Rows rows = table(
      "Produit;Date de valeur;Description 1;Description 2;Description 3;D\xC3\xA9"
      "bit;Cr\xC3\xA9"
      "dit;Solde\n"
      "Compte;31.03.2019;Solde prix prestations;;;10.00;;11'373.94\n"
      "Compte;28.02.2019;Virement postal;ASSOCIATION;Virement postal;;240.00;11'613.94\n"
      "Compte;30.02.2019;Ordre;;;12X;;11'413.94");
  const StatementLayout layout = analyse(rows);
  ASSERT_TRUE(layout.usable) << layout.refusal;
  const auto lines = movements(layout, rows);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].reason, "Solde prix prestations");
  EXPECT_EQ(text_of(lines[0].amount), "-10.00");
  EXPECT_EQ(text_of(lines[0].balance), "11373.94");
  EXPECT_EQ(lines[1].reason, "Virement postal \xC2\xB7 ASSOCIATION");
  // An unreadable amount stays missing and does not become zero. The line is still returned as a
  // movement, and its problems, in column order, name the cell by letter, heading and text so the
  // user can find it.
  EXPECT_EQ(text_of(lines[2].amount), "(none)");
  EXPECT_EQ(lines[2].problems, (std::vector<std::string>{"column B \"Date de valeur\": \"30.02.2019\" is not a date",
                                                         "column F \"D\xC3\xA9"
                                                         "bit\": \"12X\" is not an amount"}));
}

TEST(StatementLayoutLines, UnderstoodSentencesAndTheSignature) {
  const Rows german = table(
      "Buchungstag;Verwendungszweck;Betrag\n"
      "23.01.2024;Miete;-500,00\n");
  const StatementLayout layout = analyse(german);
  ASSERT_TRUE(layout.usable);
  // The sentences quote the value that settled each format: 23 can only be a day, and the two
  // digits after the comma in -500,00 are decimals.
  EXPECT_TRUE(mentions(layout.understood, "Column A \"Buchungstag\": value date, day first (23.01.2024 decided)."));
  EXPECT_TRUE(mentions(layout.understood, "Column C \"Betrag\": amount, decimal comma (-500,00 decided)."));
  // The same bank's next statement has the same layout; another decimal mark is another layout.
  EXPECT_EQ(analyse(table("Buchungstag;Verwendungszweck;Betrag\n02.02.2024;Strom;-80,10")).signature, layout.signature);
  EXPECT_NE(analyse(table("Buchungstag;Verwendungszweck;Betrag\n02.02.2024;Strom;-80.10")).signature, layout.signature);
  EXPECT_EQ(layout.signature.size(), 16u);
}

TEST(StatementLayoutLines, ACsvFileReadThroughTheStatementReader) {
  testing::TempDir dir;
  const std::string path = dir.file("export.csv");
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before it is read. Binary mode keeps the line ends exactly as written. The quoted
  // "$1,103.00" holds a comma, which table would split, so only a real CSV reader gets these rows
  // right.
  std::ofstream(path, std::ios::binary) << "\"Date\",\"Status\",\"Description\",\"Withdrawal\",\"Deposit\"\r\n"
                                           "\"08/17/2022\",\"Posted\",\"BMO HARRIS BANK\",\"$1,103.00\",\"\"\r\n"
                                           "\"08/04/2022\",\"Posted\",\"Deposit\",\"\",\"$20.00\"\r\n";
  LayoutAnalyser analyser;
  std::vector<std::vector<RawCell>> rows;
  ASSERT_TRUE(read_statement_rows(path, [&](std::uint32_t i, std::span<const RawCell> cells) {
    analyser.row(i, cells);
    // The span only views the reader's cells, so they are copied for use after the callback. The
    // rows have to be kept because the layout that reads them exists only once the last row has
    // been analysed.
    rows.emplace_back(cells.begin(), cells.end());
    return true;
  }));
  const StatementLayout layout = analyser.finish();
  ASSERT_TRUE(layout.usable) << layout.refusal;
  const auto lines = movements(layout, rows);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(text_of(lines[0].amount), "-1103.00");
  EXPECT_EQ(text_of(lines[0].value_date), "2022-08-17");
  // No column names a currency here, so it is taken from the "$" in the amount, and the flag
  // records that origin.
  EXPECT_EQ(lines[0].currency, "$");
  EXPECT_TRUE(lines[0].currency_from_amount);
  EXPECT_EQ(text_of(lines[1].amount), "20.00");
}

}  // namespace
}  // namespace fenra::bank_import
