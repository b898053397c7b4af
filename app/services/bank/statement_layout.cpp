/*
 * Works out from a statement's rows which column holds which part of a movement and how its dates,
 * decimals and signs are written, then reads single lines by that layout. LayoutAnalyser::row
 * takes the rows in file order: the first ones are kept whole, later ones just add to per-column
 * counts. finish() hands both to Analysis, whose steps build on one another: headings, data rows,
 * counts, roles, date order, decimal mark, sign, messages, signature. read_line needs just the
 * finished StatementLayout and a line's cells, and reads them with the same text, amount and date
 * helpers.
 */
#include "app/services/bank/statement_layout.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <set>

#include "app/services/bank/bank_importer.hpp"
#include "app/services/bank/statement_headings.hpp"
#include "app/services/bank/statement_values.hpp"
#include "app/util/text.hpp"

namespace fenra::bank_import {

namespace {

// ---- text as headings and words compare it ----

// Lower case without accents, every run of what is neither letter nor digit one blank: headings
// are written "Auftraggeber/Empfänger", "F. OPERACIÓN:" or "RunningBalance" by one bank or another.
std::string fold(std::string_view text) {
  // Most cells are ASCII: folded byte by byte, without decoding.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    // `blank` starts true so that leading punctuation adds no blank, and a run of separators adds
    // one. "F. VALOR:" becomes "f valor": the colon leaves one blank at the end, which is taken
    // off below.
    std::string out;
    out.reserve(text.size());
    bool blank = true;
    for (char c : text) {
      if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        out.push_back(c);
        blank = false;
      } else if (!blank) {
        out.push_back(' ');
        blank = true;
      }
    }
    if (!out.empty() && out.back() == ' ') {
      out.pop_back();
    }
    return out;
  }
  // Indexed by code point minus 0xE0, so the order of the entries must not change. An accent falls
  // back to its base letter: "Empfänger" gives "empfanger" while "Empfaenger" keeps its "ae",
  // which is why the heading table lists both spellings.
  static constexpr std::string_view kLatin1[] = {
      "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i",  "i",  // U+00E0
      "d", "n", "o", "o", "o", "o", "o",  " ", "o", "u", "u", "u", "u", "y", "th", "y",  // U+00F0
  };
  std::string out;
  bool blank = true;
  // A replacement of " " stands for any separator and is collapsed here; other replacements are
  // appended as they are, including those of two letters such as "ae" or "ss".
  const auto put = [&](std::string_view s) {
    if (s == " ") {
      if (!blank) {
        out.push_back(' ');
      }
      blank = true;
      return;
    }
    out.append(s);
    blank = false;
  };
  // Latin-1 letters, the ligature and punctuation are lowered here; other scripts by the library.
  CodePoints points = to_code_points(text);
  // One character outside these ranges sends the whole text to to_lower instead. The range from
  // 0x2000 to 0x20CF keeps texts with typographic dashes, quotes or a euro sign on this path.
  const bool latin1 = std::all_of(points.begin(), points.end(), [](char32_t c) {
    return c < 0x100 || c == 0x152 || c == 0x153 || (c >= 0x2000 && c <= 0x20CF);
  });
  if (latin1) {
    for (char32_t& c : points) {
      // Latin-1 capitals lie 0x20 below their small letters. U+00D7, the multiplication sign, sits
      // among them and is no letter, so it is left as it is.
      if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) {
        c += 0x20;
      } else if (c == 0x152) {
        c = 0x153;
      }
    }
  } else {
    points = to_code_points(to_lower(text));
  }
  for (char32_t c : points) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      const char ascii = static_cast<char>(c);
      put(std::string_view(&ascii, 1));
    } else if (c >= 0xE0 && c <= 0xFF) {
      put(kLatin1[c - 0xE0]);
    } else if (c == 0xDF) {
      put("ss");
    } else if (c == 0x153) {
      put("oe");
    } else if (c < 0x80 || is_space(c) || (c >= 0x2000 && c <= 0x206F) || c == 0xB0 || c == 0xBA || c == 0xAA) {
      // The degree sign and the ordinal marks count as blanks too, so "Nº" folds to "n".
      put(" ");
    } else {
      // Characters of other scripts stay in the key as UTF-8, so headings in them still compare
      // with one another, though no entry of the heading table matches them.
      put(to_utf8(std::u32string_view(&c, 1)));
    }
  }
  if (!out.empty() && out.back() == ' ') {
    out.pop_back();
  }
  return out;
}

// Meant for what fold returns, where a blank is the one separator left; other white space would
// stay.
std::string without_blanks(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != ' ') {
      out.push_back(c);
    }
  }
  return out;
}

// The trimmed text of a cell, or an empty view for a column outside the row or a cell without a
// value, so callers need no range check on ragged rows. The view points into the cell and is valid
// as long as the row is.
std::string_view cell_text(std::span<const RawCell> cells, std::int64_t column) {
  if (column < 0 || static_cast<std::size_t>(column) >= cells.size() || !cells[column]) {
    return {};
  }
  return trim_view(*cells[column]);
}

// ---- languages ----

enum Language : std::uint8_t {
  // One bit for each language, so that a heading shared by several can carry them all and
  // language() can narrow them down by intersection. The eight bits fill the byte; a ninth
  // language needs a wider type wherever these are stored.
  kEs = 1,
  kCa = 2,
  kEn = 4,
  kDe = 8,
  kFr = 16,
  kIt = 32,
  kNl = 64,
  kPt = 128,
};
// Used for marks such as "+/-" that belong to no language: intersected with other headings, it
// changes nothing.
constexpr std::uint8_t kAll = 0xFF;

// When several languages are left, the first one in the table's order is named: German and Dutch
// together give "German". The result is used for wording, not for a decision.
std::string_view language_name(std::uint8_t langs) {
  static constexpr std::pair<Language, std::string_view> kNames[] = {
      {kDe, "German"}, {kFr, "French"},  {kEs, "Spanish"},    {kIt, "Italian"},
      {kNl, "Dutch"},  {kCa, "Catalan"}, {kPt, "Portuguese"}, {kEn, "English"},
  };
  for (const auto& [bit, name] : kNames) {
    if ((langs & bit) != 0) {
      return name;
    }
  }
  return "unknown";
}

// ---- headings ----

enum class HeadingKind : std::uint8_t { plain, currency_or_value_date, charge };

// match_key takes the first entry that fits, so where a key appears twice ("note") the earlier
// entry decides the languages. `kind` marks headings whose role or sign needs a second look at the
// column's values.
struct Alias {
  std::string_view key;  // as fold gives it
  Role role;
  std::uint8_t langs;
  HeadingKind kind = HeadingKind::plain;
};

// Headings as banks of the eight languages write them. A generic "date" is the booking date; a
// file's only date column becomes the value date later, as the older import reads it.
constexpr Alias kAliases[] = {
    // value date
    {"fecha valor", Role::value_date, kEs},
    {"f valor", Role::value_date, kEs},
    {"fecha de valor", Role::value_date, kEs},
    {"data valor", Role::value_date, kCa | kPt},
    {"data de valor", Role::value_date, kPt},
    {"data valuta", Role::value_date, kIt},
    {"valuta", Role::value_date, kIt | kNl, HeadingKind::currency_or_value_date},
    {"value date", Role::value_date, kEn},
    {"valuedate", Role::value_date, kEn},
    {"wertstellung", Role::value_date, kDe},
    {"wertstellungsdatum", Role::value_date, kDe},
    {"valutadatum", Role::value_date, kDe | kNl},
    {"valuta datum", Role::value_date, kDe | kNl},
    {"rentedatum", Role::value_date, kNl},
    {"date de valeur", Role::value_date, kFr},
    {"date valeur", Role::value_date, kFr},
    // booking date
    {"date", Role::booking_date, kEn | kFr},
    {"fecha", Role::booking_date, kEs},
    {"data", Role::booking_date, kCa | kIt | kPt},
    {"datum", Role::booking_date, kDe | kNl},
    {"fecha operacion", Role::booking_date, kEs},
    {"fecha de operacion", Role::booking_date, kEs},
    {"f operacion", Role::booking_date, kEs},
    {"fecha contable", Role::booking_date, kEs},
    {"fecha movimiento", Role::booking_date, kEs},
    {"data operacio", Role::booking_date, kCa},
    {"buchungstag", Role::booking_date, kDe},
    {"buchungsdatum", Role::booking_date, kDe},
    {"date d operation", Role::booking_date, kFr},
    {"date operation", Role::booking_date, kFr},
    {"date de l operation", Role::booking_date, kFr},
    {"date comptable", Role::booking_date, kFr},
    {"booking date", Role::booking_date, kEn},
    {"posted date", Role::booking_date, kEn},
    {"posting date", Role::booking_date, kEn},
    {"post date", Role::booking_date, kEn},
    {"date posted", Role::booking_date, kEn},
    {"transaction date", Role::booking_date, kEn},
    {"trans date", Role::booking_date, kEn},
    {"data operazione", Role::booking_date, kIt},
    {"data contabile", Role::booking_date, kIt},
    {"data movimento", Role::booking_date, kIt | kPt},
    {"data de operacao", Role::booking_date, kPt},
    {"data do movimento", Role::booking_date, kPt},
    {"data lancamento", Role::booking_date, kPt},
    {"boekdatum", Role::booking_date, kNl},
    {"boekingsdatum", Role::booking_date, kNl},
    {"transactiedatum", Role::booking_date, kNl},
    // texts read into the reason
    {"concepto", Role::reason, kEs},
    {"descripcion", Role::reason, kEs},
    {"concepte", Role::reason, kCa},
    {"descripcio", Role::reason, kCa},
    {"description", Role::reason, kEn | kFr},
    {"transaction description", Role::reason, kEn},
    {"transaction details", Role::reason, kEn},
    {"details", Role::reason, kEn},
    {"detail", Role::reason, kEn},
    {"narrative", Role::reason, kEn},
    {"label", Role::reason, kEn},
    {"memo", Role::reason, kEn},
    {"payee", Role::reason, kEn},
    {"payee name", Role::reason, kEn},
    {"name", Role::reason, kEn | kDe},
    {"partner name", Role::reason, kEn},
    {"counterparty", Role::reason, kEn},
    {"counterparty name", Role::reason, kEn},
    {"merchant", Role::reason, kEn},
    {"merchant name", Role::reason, kEn},
    {"reason", Role::reason, kEn},
    {"posting text", Role::reason, kEn},
    {"libelle", Role::reason, kFr},
    {"libelle operation", Role::reason, kFr},
    {"libelle de l operation", Role::reason, kFr},
    {"verwendungszweck", Role::reason, kDe},
    {"vwz", Role::reason, kDe},
    {"buchungstext", Role::reason, kDe},
    {"beguenstigter", Role::reason, kDe},
    {"begunstigter", Role::reason, kDe},
    {"beguenstigter zahlungspflichtiger", Role::reason, kDe},
    {"begunstigter zahlungspflichtiger", Role::reason, kDe},
    {"empfanger", Role::reason, kDe},
    {"empfaenger", Role::reason, kDe},
    {"zahlungsempfanger", Role::reason, kDe},
    {"auftraggeber", Role::reason, kDe},
    {"auftraggeber empfanger", Role::reason, kDe},
    {"auftraggeber empfaenger", Role::reason, kDe},
    {"omschrijving", Role::reason, kNl},
    {"mededelingen", Role::reason, kNl},
    {"naam tegenpartij", Role::reason, kNl},
    {"naam omschrijving", Role::reason, kNl},
    {"descricao", Role::reason, kPt},
    {"descrizione", Role::reason, kIt},
    {"causale", Role::reason, kIt},
    {"beneficiario", Role::reason, kEs | kIt | kPt},
    {"ordenante", Role::reason, kEs},
    // amounts
    {"importe", Role::amount, kEs},
    {"import", Role::amount, kCa},
    {"amount", Role::amount, kEn},
    {"transaction amount", Role::amount, kEn},
    {"betrag", Role::amount, kDe},
    {"umsatz", Role::amount, kDe},
    {"montant", Role::amount, kFr},
    {"bedrag", Role::amount, kNl},
    {"valor", Role::amount, kPt},
    {"montante", Role::amount, kPt},
    {"importo", Role::amount, kIt},
    {"charge", Role::amount, kEn, HeadingKind::charge},
    {"charges", Role::amount, kEn, HeadingKind::charge},
    {"charge amount", Role::amount, kEn, HeadingKind::charge},
    {"purchase", Role::amount, kEn, HeadingKind::charge},
    {"purchases", Role::amount, kEn, HeadingKind::charge},
    // money out
    {"cargo", Role::debit, kEs},
    {"cargos", Role::debit, kEs},
    {"debe", Role::debit, kEs},
    {"debit", Role::debit, kEn | kFr},
    {"debits", Role::debit, kEn | kFr},
    {"debit amount", Role::debit, kEn},
    {"amount debit", Role::debit, kEn},
    {"soll", Role::debit, kDe},
    {"af", Role::debit, kNl},
    {"uitgaven", Role::debit, kNl},
    {"withdrawal", Role::debit, kEn},
    {"withdrawals", Role::debit, kEn},
    {"paid out", Role::debit, kEn},
    {"money out", Role::debit, kEn},
    {"debito", Role::debit, kPt | kEs | kIt},
    {"addebiti", Role::debit, kIt},
    {"addebito", Role::debit, kIt},
    {"ausgang", Role::debit, kDe},
    // money in
    {"abono", Role::credit, kEs},
    {"abonos", Role::credit, kEs},
    {"haber", Role::credit, kEs},
    {"credit", Role::credit, kEn | kFr},
    {"credits", Role::credit, kEn | kFr},
    {"credit amount", Role::credit, kEn},
    {"amount credit", Role::credit, kEn},
    {"haben", Role::credit, kDe},
    {"bij", Role::credit, kNl},
    {"inkomsten", Role::credit, kNl},
    {"deposit", Role::credit, kEn},
    {"deposits", Role::credit, kEn},
    {"paid in", Role::credit, kEn},
    {"money in", Role::credit, kEn},
    {"credito", Role::credit, kPt | kEs | kIt},
    {"accrediti", Role::credit, kIt},
    {"accredito", Role::credit, kIt},
    {"eingang", Role::credit, kDe},
    // the sign of an unsigned amount
    {"af bij", Role::sign, kNl},
    {"debit credit", Role::sign, kEn | kFr},
    {"credit debit", Role::sign, kEn | kFr},
    {"d c", Role::sign, kEn},
    {"c d", Role::sign, kEn},
    {"dr cr", Role::sign, kEn},
    {"cr dr", Role::sign, kEn},
    {"debit credit indicator", Role::sign, kEn},
    {"s h", Role::sign, kDe | kEs},
    {"soll haben", Role::sign, kDe},
    {"debe haber", Role::sign, kEs},
    {"cargo abono", Role::sign, kEs},
    {"signo", Role::sign, kEs},
    {"sign", Role::sign, kEn},
    {"vorzeichen", Role::sign, kDe},
    // the kind of movement
    {"type", Role::type, kEn | kFr},
    {"transaction type", Role::type, kEn},
    {"tipo", Role::type, kEs | kIt | kPt},
    {"tipo movimiento", Role::type, kEs},
    {"movimiento", Role::type, kEs},
    {"movement", Role::type, kEn},
    {"buchungsart", Role::type, kDe},
    {"umsatzart", Role::type, kDe},
    {"type d operation", Role::type, kFr},
    {"type operation", Role::type, kFr},
    {"mutatiesoort", Role::type, kNl},
    // currency
    {"divisa", Role::currency, kEs | kCa | kIt},
    {"moneda", Role::currency, kEs},
    {"currency", Role::currency, kEn},
    {"currency code", Role::currency, kEn},
    {"ccy", Role::currency, kEn},
    {"wahrung", Role::currency, kDe},
    {"waehrung", Role::currency, kDe},
    {"devise", Role::currency, kFr},
    {"monnaie", Role::currency, kFr},
    {"monn", Role::currency, kFr},
    {"moeda", Role::currency, kPt},
    {"munt", Role::currency, kNl},
    // the running balance
    {"saldo", Role::balance, kEs | kCa | kIt | kPt | kNl | kDe},
    {"saldo disponible", Role::balance, kEs},
    {"saldo contable", Role::balance, kEs},
    {"disponible", Role::balance, kEs | kFr},
    {"balance", Role::balance, kEn},
    {"running balance", Role::balance, kEn},
    {"available", Role::balance, kEn},
    {"available balance", Role::balance, kEn},
    {"solde", Role::balance, kFr},
    {"kontostand", Role::balance, kDe},
    {"saldo nach buchung", Role::balance, kDe},
    // comments
    {"comentarios", Role::comments, kEs},
    {"observaciones", Role::comments, kEs},
    {"comments", Role::comments, kEn},
    {"comment", Role::comments, kEn},
    {"notes", Role::comments, kEn},
    {"note", Role::comments, kEn | kFr},
    {"notas", Role::comments, kEs | kPt},
    {"bemerkung", Role::comments, kDe},
    {"notiz", Role::comments, kDe},
    {"remarques", Role::comments, kFr},
    {"opmerkingen", Role::comments, kNl},
    {"observacoes", Role::comments, kPt},
    {"note", Role::comments, kIt},
};

// Headings of card exports: a card's statement writes a charge as a positive amount.
constexpr std::string_view kCardHeadings[] = {
    "card",        "card used for transaction",
    "card number", "card no",
    "card member", "cardmember",
    "merchant",    "merchant name",
    "tarjeta",     "numero de tarjeta",
    "karte",       "kartennummer",
    "carte",       "numero de carte",
};

struct HeadingMatch {
  Role role;
  std::uint8_t langs;
  HeadingKind kind;
};

// Looks a folded heading up, with its blanks or without them: "RunningBalance" folds to
// "runningbalance", which equals the entry "running balance" once its blank is dropped. The
// comparison is for the whole key, so "balance due" does not match "balance".
std::optional<HeadingMatch> match_key(std::string_view key) {
  // The known headings without their blanks, made once: every cell of the first rows asks.
  static const std::vector<std::string> bare_aliases = [] {
    std::vector<std::string> out;
    out.reserve(std::size(kAliases));
    for (const Alias& a : kAliases) {
      // Kept in the order of kAliases, since the loop below uses one index for both.
      out.push_back(without_blanks(a.key));
    }
    return out;
  }();
  const std::string bare = without_blanks(key);
  for (std::size_t i = 0; i < std::size(kAliases); ++i) {
    const Alias& a = kAliases[i];
    if (a.key == key || bare_aliases[i] == bare) {
      return HeadingMatch{a.role, a.langs, a.kind};
    }
  }
  return std::nullopt;
}

// The role a heading names: as written, or with a part in parentheses, a currency code or a
// number after it ("Betrag (EUR)", "Amount EUR", "Description 2", "VWZ1") set aside.
std::optional<HeadingMatch> match_heading(std::string_view raw) {
  std::string_view text = trim_view(raw);
  // Anything longer than 64 bytes is taken to be running text rather than a heading, which also
  // spares folding it.
  if (text.empty() || text.size() > 64) {
    return std::nullopt;
  }
  // Tested on the raw text, because fold turns these marks into an empty key.
  if (text == "+/-" || text == "+ / -" || text == "-/+" || text == "+-") {
    return HeadingMatch{Role::sign, kAll, HeadingKind::plain};
  }
  // Drops what stands in round or square brackets: "Betrag (EUR)" leaves "Betrag ". An unopened
  // closing bracket is kept and later folded to a blank; an unclosed opening one drops the rest of
  // the heading.
  std::string plain;
  int depth = 0;
  for (char c : text) {
    if (c == '(' || c == '[') {
      ++depth;
    } else if ((c == ')' || c == ']') && depth > 0) {
      --depth;
    } else if (depth == 0) {
      plain.push_back(c);
    }
  }
  std::string key = fold(plain);
  if (key.empty()) {
    return std::nullopt;
  }
  if (auto m = match_key(key)) {
    return m;
  }
  // A currency code after the name: "Betrag EUR", "Amount in USD".
  if (const std::size_t blank = key.rfind(' '); blank != std::string::npos && key.size() - blank == 4) {
    // A blank four places from the end means a last word of three bytes. "amount in usd" gives the
    // code "usd" and the rest "amount in", whose " in" is cut off before "amount" is looked up. A
    // rest that itself names a currency column is not accepted here.
    std::string code = key.substr(blank + 1);
    if (read_currency(code).kind == CurrencyReading::Kind::exact) {
      std::string rest = key.substr(0, blank);
      if (rest.size() > 3 && rest.ends_with(" in")) {
        rest.resize(rest.size() - 3);
      }
      if (auto m = match_key(rest); m && m->role != Role::currency) {
        return m;
      }
    }
  }
  // Numbered text columns: "Description 1", "VWZ3".
  std::size_t end = key.size();
  while (end > 0 && digit(key[end - 1])) {
    --end;
  }
  // The key must end in digits and have something before them. "vwz3" leaves "vwz" and
  // "description 2" leaves "description". Just the reason and comments roles may be numbered, as
  // they may have several columns; "amount 2" stays unknown.
  if (end < key.size() && end > 0) {
    const std::string_view rest = trim_view(std::string_view(key).substr(0, end));
    if (auto m = match_key(rest); m && (m->role == Role::reason || m->role == Role::comments)) {
      return m;
    }
  }
  return std::nullopt;
}

// Compares the whole folded heading. A match alone does not turn the signs round: decide_sign also
// asks that most amounts are positive.
bool card_heading(std::string_view raw) {
  const std::string key = fold(raw);
  return std::find(std::begin(kCardHeadings), std::end(kCardHeadings), key) != std::end(kCardHeadings);
}

// ---- words that give a sign ----

enum class SignWord : std::uint8_t { none, out, in };

// Reads a cell as a direction of money, or none. The cell has to be nothing but the word: "Debit"
// and "S" mean out, "Haben" and "H" mean in, and "Debit card payment" means nothing.
SignWord sign_word(std::string_view raw) {
  const std::string_view text = trim_view(raw);
  // The second form is the Unicode minus sign U+2212 in UTF-8. Both have to be tested before
  // folding, which would leave no usable key.
  if (text == "-" || text == "\xE2\x88\x92") {
    return SignWord::out;
  }
  if (text == "+") {
    return SignWord::in;
  }
  static constexpr std::string_view kOut[] = {"d",     "dr",       "debit",     "debito",     "debe",     "cargo",
                                              "s",     "soll",     "af",        "withdrawal", "addebito", "belastung",
                                              "debet", "paid out", "money out", "out"};
  static constexpr std::string_view kIn[] = {"c",         "cr",         "credit",  "credito",  "haber",
                                             "abono",     "h",          "haben",   "bij",      "deposit",
                                             "accredito", "gutschrift", "paid in", "money in", "in"};
  // Every mark is a word of a few letters: dates, amounts and descriptions need no folding.
  if (text.size() > 24 || text.empty() || (static_cast<unsigned char>(text[0]) < 0x80 && !ascii_letter(text[0]))) {
    // A text whose first byte is not ASCII goes on to be folded, since an accented letter may
    // begin a word.
    return SignWord::none;
  }
  const std::string key = fold(text);
  if (std::find(std::begin(kOut), std::end(kOut), key) != std::end(kOut)) {
    return SignWord::out;
  }
  if (std::find(std::begin(kIn), std::end(kIn), key) != std::end(kIn)) {
    return SignWord::in;
  }
  return SignWord::none;
}

// ---- amounts ----

bool starts_with(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// A currency written before or after an amount: a symbol, or a code or name that read_currency
// knows.
constexpr std::string_view kMoneySymbols[] = {"US$", "\xE2\x82\xAC", "$", "\xC2\xA3", "\xC2\xA5", "Fr.", "SFr."};

// Removes at most one currency and tells whether it did. It looks at the very first byte, so the
// caller trims beforehand.
bool strip_currency_front(std::string_view& s) {
  for (std::string_view sym : kMoneySymbols) {
    if (starts_with(s, sym)) {
      s.remove_prefix(sym.size());
      return true;
    }
  }
  std::size_t n = 0;
  while (n < s.size() && ascii_letter(s[n])) {
    ++n;
  }
  // Three letters are the least for a code and five the most for a name, the same limit as the
  // letter count in number_text. Letters that read_currency does not know stay, and number_text
  // then rejects the cell.
  if (n >= 3 && n <= 5 && read_currency(s.substr(0, n)).kind != CurrencyReading::Kind::unknown) {
    s.remove_prefix(n);
    return true;
  }
  return false;
}

bool strip_currency_back(std::string_view& s) {
  for (std::string_view sym : kMoneySymbols) {
    if (ends_with(s, sym)) {
      s.remove_suffix(sym.size());
      return true;
    }
  }
  std::size_t n = 0;
  while (n < s.size() && ascii_letter(s[s.size() - 1 - n])) {
    ++n;
  }
  // Works as at the front, on the run of letters that ends the text: "12,50 EUR" leaves "12,50 ",
  // whose blank goes in number_text's next round.
  if (n >= 3 && n <= 5 && read_currency(s.substr(s.size() - n)).kind != CurrencyReading::Kind::unknown) {
    s.remove_suffix(n);
    return true;
  }
  return false;
}

// The currency an amount cell writes beside its digits ("$20.00", "-12,50 EUR"), or nothing.
std::string_view currency_in_amount(std::string_view text) {
  // "US$" has to come before "$", or a dollar amount written with its country would be reported as
  // the bare symbol. The symbol may stand anywhere in the text.
  static constexpr std::string_view kLongestFirst[] = {"US$", "SFr.", "\xE2\x82\xAC", "\xC2\xA3", "\xC2\xA5", "$"};
  const std::string_view s = trim_view(text);
  for (std::string_view sym : kLongestFirst) {
    if (s.find(sym) != std::string_view::npos) {
      return sym;
    }
  }
  std::size_t front = 0, back = 0;
  while (front < s.size() && ascii_letter(s[front])) {
    ++front;
  }
  while (back < s.size() && ascii_letter(s[s.size() - 1 - back])) {
    ++back;
  }
  // Stricter than the stripping functions: just a run of exactly three letters that read_currency
  // calls exact is reported, as the result can become the movement's currency.
  for (std::string_view code : {s.substr(0, front), s.substr(s.size() - back)}) {
    if (code.size() == 3 && read_currency(code).kind == CurrencyReading::Kind::exact) {
      return code;
    }
  }
  return {};
}

// An amount's digits and marks with its sign and currency set aside; group blanks and
// apostrophes become 'g'.
struct NumberText {
  // Set by a minus before or after the digits or by parentheses round them. Several of these
  // together still mean one negative, not a double negation.
  bool negative = false;
  // Made of digits, points, commas and 'g', with a digit at its end and no 'g' at its start.
  std::string core;
};

// Returns nothing for a text that is not a number as a whole. It does not settle what a point or
// comma means: mark_evidence and parse_core do that. A dotted date such as "05.03.2024" also
// passes, so callers must check for dates separately.
std::optional<NumberText> number_text(std::string_view original) {
  std::string_view s = trim_view(original);
  if (s.find_first_of("0123456789") == std::string_view::npos) {
    return std::nullopt;
  }
  // A word longer than any currency code or name beside the digits: a description, not an amount.
  std::size_t letters = 0;
  for (char c : s) {
    // Counts the current run of ASCII letters and starts again at any other byte, so "12 EUR"
    // passes and "Invoice 12" is refused early.
    letters = ascii_letter(c) ? letters + 1 : 0;
    if (letters > 5) {
      return std::nullopt;
    }
  }
  NumberText out;
  bool changed = true;
  bool parenthesised = false;
  // Signs and currencies come in any order, so the rounds go on until one removes nothing. "EUR
  // -12,50" loses its code in the first round and its minus in the second. Trimming also counts as
  // a change, so the text is trimmed when the loop ends.
  while (changed && !s.empty()) {
    changed = false;
    const std::string_view before = s;
    s = trim_view(s);
    if (!s.empty() && s.front() == '\'') {
      s.remove_prefix(1);  // the mark of a number kept as text in a spreadsheet
    }
    // Accounting style: "(12.50)" is minus 12.50. The flag lets one pair be removed; a second pair
    // stays and makes the text no number.
    if (!parenthesised && s.size() >= 2 && s.front() == '(' && s.back() == ')') {
      s = s.substr(1, s.size() - 2);
      parenthesised = out.negative = true;
    }
    if (starts_with(s, "-") || starts_with(s, "\xE2\x88\x92")) {
      // The Unicode minus takes three bytes in UTF-8, the ASCII hyphen one.
      s.remove_prefix(s[0] == '-' ? 1 : 3);
      out.negative = true;
    } else if (starts_with(s, "+")) {
      s.remove_prefix(1);
    }
    if (ends_with(s, "-") || ends_with(s, "\xE2\x88\x92")) {
      s.remove_suffix(s.back() == '-' ? 1 : 3);
      out.negative = true;
    } else if (ends_with(s, "+")) {
      s.remove_suffix(1);
    }
    s = trim_view(s);
    strip_currency_front(s);
    s = trim_view(s);
    strip_currency_back(s);
    changed = s.size() != before.size();
  }
  bool any_digit = false;
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (digit(c)) {
      out.core.push_back(c);
      any_digit = true;
      ++i;
    } else if (c == '.' || c == ',') {
      out.core.push_back(c);
      ++i;
    } else if (c == '\'' || c == ' ') {
      // Blanks and apostrophes can only separate groups, unlike the point and the comma, whose
      // meaning is still open; the common letter spares later code from telling their forms apart.
      out.core.push_back('g');
      ++i;
    } else if (starts_with(s.substr(i), "\xC2\xA0")) {  // no-break space
      out.core.push_back('g');
      i += 2;
    } else if (starts_with(s.substr(i), "\xE2\x80\xAF") || starts_with(s.substr(i), "\xE2\x80\x89") ||
               starts_with(s.substr(i), "\xE2\x80\x99")) {  // narrow and thin spaces, right quote
      out.core.push_back('g');
      i += 3;
    } else {
      return std::nullopt;
    }
  }
  // The first character may be a mark, as in ".50", but not a group separator. The last must be a
  // digit, so "12." is refused.
  if (!any_digit || out.core.front() == 'g' || !digit(out.core.back())) {
    return std::nullopt;
  }
  return out;
}

// `point` and `comma` name the decimal mark that an amount proves, not the mark it contains:
// "1.234.567" proves a decimal comma. `broken` is a form that no decimal mark explains.
enum class MarkEvidence : std::uint8_t { none, point, comma, ambiguous, broken };

// Tells what one amount says about its column's decimal mark. "1,234.56" and "12.50" prove a
// point, "1.234,56" and "12,50" a comma, while "1.234" may be either and is counted as ambiguous.
MarkEvidence mark_evidence(const std::string& core) {
  const std::size_t points = std::count(core.begin(), core.end(), '.');
  const std::size_t commas = std::count(core.begin(), core.end(), ',');
  if (points + commas == 0) {
    return MarkEvidence::none;
  }
  if (points > 0 && commas > 0) {
    // With both marks present the later one is the decimal mark and may occur once. "1,234.56.7"
    // has its point last but twice, so it is broken.
    const bool point_last = core.rfind('.') > core.rfind(',');
    if ((point_last && points > 1) || (!point_last && commas > 1)) {
      return MarkEvidence::broken;
    }
    return point_last ? MarkEvidence::point : MarkEvidence::comma;
  }
  const char mark = points > 0 ? '.' : ',';
  if (points + commas > 1) {
    // A decimal mark cannot repeat, so a repeated mark groups thousands and the other one must be
    // the decimal mark.
    return mark == '.' ? MarkEvidence::comma : MarkEvidence::point;  // the mark groups thousands
  }
  const std::size_t at = core.find(mark);
  const std::size_t after = core.size() - at - 1;
  const std::size_t group = core.rfind('g', at);
  // Counts the digits between the last group separator and the mark, or from the start if there is
  // none.
  const std::size_t before = group == std::string::npos ? at : at - group - 1;
  // A single mark is open just when it looks like a thousands mark: exactly three digits after it
  // and one to three before, no other group separator, and not a lone zero in front. So
  // "1234.567", "0.125" and "1 234,567" have a decimal mark, and "12.345" stays ambiguous.
  const bool decimal =
      after != 3 || before == 0 || before > 3 || group != std::string::npos || core.compare(0, at, "0") == 0;
  if (decimal) {
    return mark == '.' ? MarkEvidence::point : MarkEvidence::comma;
  }
  return MarkEvidence::ambiguous;
}

// Turns the core into a Decimal under a given decimal mark, refusing what does not fit it rather
// than guessing. With ',' the text "1.234,56" gives 1234.56; with '.' it fails at the comma, which
// would group digits after the decimal mark.
std::optional<Decimal> parse_core(const NumberText& n, char decimal_mark) {
  std::string digits;
  if (n.negative) {
    digits.push_back('-');
  }
  // Mark 0 means that the file never settled the question. The group separators are dropped and
  // read_amount_text decides by its own rule.
  if (decimal_mark == 0) {
    std::string plain;
    for (char c : n.core) {
      if (c != 'g') {
        plain.push_back(c);
      }
    }
    AmountReading r = read_amount_text(plain);
    if (!r.value) {
      return std::nullopt;
    }
    // The sign was taken off by number_text, so read_amount_text did not see it: "(1,234)" arrives
    // as "1,234" and gets its minus back here.
    if (n.negative && !r.value->negative()) {
      return Decimal::parse("-" + r.value->to_string());
    }
    return r.value;
  }
  // Every group after the first has three digits; the decimal mark comes once, after them all.
  std::size_t group_digits = 0;
  bool grouped = false;
  bool in_fraction = false;
  for (char c : n.core) {
    if (digit(c)) {
      digits.push_back(c);
      ++group_digits;
    } else if (c == decimal_mark) {
      // The group just before the decimal mark has to be complete: "1.23,45" is refused with a
      // decimal comma. A second decimal mark is refused too.
      if (in_fraction || (grouped && group_digits != 3)) {
        return std::nullopt;
      }
      in_fraction = true;
      digits.push_back('.');
    } else {
      // Any other mark separates groups. The first group may have one to three digits, so
      // "1234,567" is refused where the point is the decimal mark.
      if (in_fraction || (grouped && group_digits != 3) || group_digits == 0 || group_digits > 3) {
        return std::nullopt;
      }
      grouped = true;
      group_digits = 0;
    }
  }
  // Without a fraction nothing has checked the last group yet. This is what refuses "12,50" in a
  // decimal-point column instead of reading it as 1250.
  if (!in_fraction && grouped && group_digits != 3) {
    return std::nullopt;
  }
  return Decimal::parse(digits);
}

// ---- dates ----

struct DateForms {
  // For numeric dates both readings are kept where the calendar allows them: "05/03/2024" fills
  // both fields, "25/03/2024" just this one. Comparing the two over a column is what shows its
  // order.
  std::optional<Date> day_first;
  std::optional<Date> month_first;
  std::optional<Date> fixed;  // year first, a month name, or eight digits: one reading only
  // Set when points are the only separators, which decide_dates takes as a hint for day first.
  bool dotted = false;
};

// Accepts a full month name or a prefix of at least three letters, already folded. "mar" fits
// several names that all mean March, so it gives 3. Returns 0 when nothing fits or the prefix is
// not clear.
int month_of(std::string_view word) {
  static constexpr std::pair<std::string_view, int> kMonths[] = {
      {"enero", 1},     {"gener", 1},      {"january", 1},   {"januar", 1},    {"janvier", 1},   {"gennaio", 1},
      {"januari", 1},   {"janeiro", 1},    {"febrero", 2},   {"febrer", 2},    {"february", 2},  {"februar", 2},
      {"fevrier", 2},   {"febbraio", 2},   {"februari", 2},  {"fevereiro", 2}, {"marzo", 3},     {"marc", 3},
      {"march", 3},     {"marz", 3},       {"maerz", 3},     {"mars", 3},      {"maart", 3},     {"marco", 3},
      {"mrt", 3},       {"abril", 4},      {"april", 4},     {"avril", 4},     {"aprile", 4},    {"mayo", 5},
      {"maig", 5},      {"may", 5},        {"mai", 5},       {"maggio", 5},    {"mei", 5},       {"maio", 5},
      {"junio", 6},     {"juny", 6},       {"june", 6},      {"juni", 6},      {"juin", 6},      {"giugno", 6},
      {"junho", 6},     {"julio", 7},      {"juliol", 7},    {"july", 7},      {"juli", 7},      {"juillet", 7},
      {"luglio", 7},    {"julho", 7},      {"agosto", 8},    {"agost", 8},     {"august", 8},    {"aout", 8},
      {"augustus", 8},  {"septiembre", 9}, {"setembre", 9},  {"september", 9}, {"septembre", 9}, {"settembre", 9},
      {"setembro", 9},  {"octubre", 10},   {"october", 10},  {"oktober", 10},  {"octobre", 10},  {"ottobre", 10},
      {"outubro", 10},  {"noviembre", 11}, {"novembre", 11}, {"november", 11}, {"novembro", 11}, {"diciembre", 12},
      {"desembre", 12}, {"december", 12},  {"dezember", 12}, {"decembre", 12}, {"dicembre", 12}, {"dezembro", 12},
  };
  if (word.size() < 3) {
    return 0;
  }
  int found = 0;
  for (const auto& [name, month] : kMonths) {
    if (name == word) {
      return month;
    }
    if (name.substr(0, word.size()) == word) {
      // "jui" begins both "juin" and "juillet", so it stays undecided rather than taking the first
      // name in the table.
      if (found != 0 && found != month) {
        return 0;  // "ju" of June and July
      }
      found = month;
    }
  }
  return found;
}

// Words that may stand between the parts of a date without changing it, as in "5 de marzo de 2024"
// or "March 5th, 2024". Any other word makes the text no date.
bool filler_word(std::string_view word) {
  static constexpr std::string_view kFillers[] = {"de",  "del", "d",  "of", "the", "le", "la", "el", "den",
                                                  "der", "st",  "nd", "rd", "th",  "er", "o",  "a"};
  return std::find(std::begin(kFillers), std::end(kFillers), word) != std::end(kFillers);
}

// Years up to 68 belong to this century: 24 gives 2024, 68 gives 2068 and 69 gives 1969.
int two_digit_year(int y) {
  return y + (y <= 68 ? 2000 : 1900);
}

// Gives the readings a text allows as a date, leaving the choice of order to the caller. It
// accepts nothing but numbers, one month name, filler words and separators, so a description that
// merely contains a date yields no reading.
DateForms date_forms(std::string_view original) {
  DateForms out;
  std::string_view s = trim_view(original);
  if (s.empty() || s.size() > 48 || s.find_first_of("0123456789") == std::string_view::npos) {
    return out;
  }
  // A time of day after the date: "2024-03-05 10:30", "01/10/2019 06:50 PM", "2024-03-05T10:00:00Z".
  if (const std::size_t colon = s.find(':'); colon != std::string_view::npos) {
    // Cuts at the last blank or T before the first colon, so "2024-03-05T10:00:00Z" leaves
    // "2024-03-05". A text that holds a time alone has nothing before it and is no date.
    const std::size_t cut = s.find_last_of(" T", colon);
    if (cut == std::string_view::npos || cut == 0) {
      return out;
    }
    s = trim_view(s.substr(0, cut));
  }
  struct Number {
    int value;
    std::size_t length;
  };
  std::vector<Number> numbers;
  int month = 0;
  bool dots = false;
  bool others = false;
  std::string text(s);
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (digit(c)) {
      std::size_t j = i;
      int v = 0;
      while (j < text.size() && digit(text[j])) {
        // Digits past the ninth are counted in the length but not in the value, which keeps a long
        // reference number from overflowing the int. Its length rules it out as a date later.
        v = j - i < 9 ? v * 10 + (text[j] - '0') : v;
        ++j;
      }
      numbers.push_back({v, j - i});
      i = j;
    } else if (ascii_letter(c) || static_cast<unsigned char>(c) >= 0x80) {
      std::size_t j = i;
      while (j < text.size() && (ascii_letter(text[j]) || static_cast<unsigned char>(text[j]) >= 0x80)) {
        ++j;
      }
      const std::string word = fold(std::string_view(text).substr(i, j - i));
      if (word.empty()) {
        // a no-break or narrow space: a separator
      } else if (const int m = month_of(word); m != 0 && month == 0 && word.find(' ') == std::string::npos) {
        // The first month name counts. A second one is no filler word, so it makes the text no
        // date.
        month = m;
      } else if (!filler_word(word)) {
        return out;
      }
      i = j;
    } else if (c == '.') {
      dots = true;
      ++i;
    } else if (c == '/' || c == '-' || c == ' ' || c == ',') {
      others = others || c != ' ' || month == 0;
      ++i;
    } else {
      return out;
    }
  }
  if (month != 0) {
    // A named month leaves just a day and a year to find.
    if (numbers.size() != 2) {
      return out;
    }
    Number day = numbers[0];
    Number year = numbers[1];
    // Puts the day first when the year leads, as in "2024 March 5". With a two-digit year in front
    // this cannot be told, and the first number is read as the day.
    if (day.length == 4) {
      std::swap(day, year);
    }
    if (day.length > 2 || (year.length != 4 && year.length != 2)) {
      return out;
    }
    out.fixed = Date::from_ymd(year.length == 2 ? two_digit_year(year.value) : year.value, month, day.value);
    return out;
  }
  if (numbers.size() == 1 && numbers[0].length == 8) {
    const int v = numbers[0].value;
    // Eight digits in a row are read as year, month and day when the year is plausible: 20240305
    // gives 5 March 2024. The bounds keep many reference numbers of that length from passing as
    // dates.
    if (v / 10000 >= 1970 && v / 10000 <= 2100) {
      out.fixed = Date::from_ymd(v / 10000, v / 100 % 100, v % 100);
    }
    return out;
  }
  if (numbers.size() != 3) {
    return out;
  }
  const Number a = numbers[0], b = numbers[1], c = numbers[2];
  // A four-digit number in front leaves one reading, year, month and day, whatever the separators
  // are.
  if (a.length == 4 && b.length <= 2 && c.length <= 2) {
    out.fixed = Date::from_ymd(a.value, b.value, c.value);
    return out;
  }
  if (a.length > 2 || b.length > 2 || (c.length != 2 && c.length != 4)) {
    return out;
  }
  const int y = c.length == 2 ? two_digit_year(c.value) : c.value;
  // from_ymd gives nothing for a day that does not exist, which leaves one reading where the
  // numbers decide: in "13/02/24" there is no month 13, so it can only be read day first.
  out.day_first = Date::from_ymd(y, b.value, a.value);
  out.month_first = Date::from_ymd(y, a.value, b.value);
  // "05.03.2024" counts as dotted; a slash, hyphen, comma or blank between the numbers clears it.
  out.dotted = dots && !others;
  return out;
}

bool any_date(const DateForms& f) {
  return f.day_first || f.month_first || f.fixed;
}

// A day written as a spreadsheet's day number (a date cell without a date format): only in a
// column whose heading says it holds dates, and only for the years 1955 to 2118.
std::optional<Date> serial_date(std::string_view text) {
  // Exactly five digits, so amounts with marks and longer references are out. A whole amount of
  // five digits would still pass, hence the rule that the caller must know the column holds dates.
  if (text.size() != 5 || !std::all_of(text.begin(), text.end(), digit)) {
    return std::nullopt;
  }
  const int serial = std::stoi(std::string(text));
  if (serial < 20000 || serial > 80000) {
    return std::nullopt;
  }
  // 25569 is the spreadsheet day number of 1 January 1970. For example 45292 becomes day 19723,
  // which is 1 January 2024.
  return Date::from_days(serial - 25569);
}

// ---- lines that are no movements ----

// Totals and balances in the languages of the headings, as fold gives them; the older list of
// total_line_label is asked first.
constexpr std::string_view kFooterLabels[] = {
    "total",
    "totales",
    "totaal",
    "totale",
    "summe",
    "summa",
    "saldo",
    "saldo inicial",
    "saldo final",
    "saldo anterior",
    "saldo iniziale",
    "saldo finale",
    "anfangssaldo",
    "endsaldo",
    "schlusssaldo",
    "alter kontostand",
    "neuer kontostand",
    "kontostand",
    "solde",
    "solde initial",
    "solde final",
    "nouveau solde",
    "ancien solde",
    "solde precedent",
    "beginsaldo",
    "eindsaldo",
    "balance",
    "opening balance",
    "closing balance",
    "sum",
};

// With `whole` the cell must be nothing but a label. Without it the text may go on after a label
// and a blank, which the caller must back up with the absence of a date.
bool footer_text(std::string_view text, bool whole) {
  if (text.size() > 64) {
    return false;
  }
  // Every label begins with a letter: the dates and amounts that fill most cells need no folding.
  const std::string_view t = trim_view(text);
  if (t.empty() || (static_cast<unsigned char>(t[0]) < 0x80 && !ascii_letter(t[0]))) {
    return false;
  }
  // Most descriptions begin otherwise than any label does: told by their first two letters.
  if (t.size() >= 2 && ascii_letter(t[0]) && ascii_letter(t[1])) {
    // Setting bit 0x20 lowers an ASCII letter. The labels are lower-case ASCII of at least two
    // letters, so their first two bytes can be compared directly; a new label has to keep to that.
    const char pair[2] = {static_cast<char>(t[0] | 0x20), static_cast<char>(t[1] | 0x20)};
    if (std::none_of(std::begin(kFooterLabels), std::end(kFooterLabels),
                     [&](std::string_view label) { return label[0] == pair[0] && label[1] == pair[1]; })) {
      return false;
    }
  }
  // A whole-cell label is short; a description is not one, however it begins.
  static const std::size_t longest = [] {
    // Taken from the table once, so a longer label added later widens the limits below by itself.
    std::size_t n = 0;
    for (std::string_view label : kFooterLabels) {
      n = std::max(n, label.size());
    }
    return n;
  }();
  if (whole && t.size() > 2 * longest + 8) {
    return false;
  }
  // Folding stops after a bounded start of the text. The longest label has 16 letters, so the
  // bound is 40 bytes, which leaves room for accents and punctuation in the raw text.
  const std::string key = fold(whole ? t : t.substr(0, std::min(t.size(), 2 * longest + 8)));
  for (std::string_view label : kFooterLabels) {
    if (key == label) {
      return true;
    }
    // The blank after the label keeps whole words apart: "total eur" begins with the label
    // "total", "totalise" does not.
    if (!whole && key.size() > label.size() && key.compare(0, label.size(), label) == 0 && key[label.size()] == ' ') {
      return true;
    }
  }
  return false;
}

bool blank_row(std::span<const RawCell> cells) {
  return std::none_of(cells.begin(), cells.end(), has_text);
}

// Returns the label of a line that is no movement. The cheap tests come first and `dated`, which
// may parse the whole row, is asked last. Both the analysis and read_line use this function, so a
// line left out of the counts by its label is judged by the same rules when it is read.
std::optional<std::string> footer_label(std::span<const RawCell> cells, const std::function<bool()>& dated) {
  if (auto label = total_line_label(cells, dated)) {
    return label;
  }
  const RawCell* first = nullptr;
  for (const RawCell& cell : cells) {
    if (!has_text(cell)) {
      continue;
    }
    if (first == nullptr) {
      first = &cell;
    }
    // A cell that is nothing but a label settles it wherever it stands and even on a dated line,
    // as balances are often written with their date.
    if (footer_text(*cell, true)) {
      return std::string(trim_view(*cell));
    }
  }
  // A text that merely begins like a label is weaker evidence: it has to be the first text of a
  // line without a date. A dated "Total Energies" is therefore kept as a movement.
  if (first != nullptr && footer_text(**first, false) && !dated()) {
    return utf8_excerpt(trim_view(**first), 60);
  }
  return std::nullopt;
}

// One step of the 64-bit FNV-1a hash, continued from `h`, so that several texts can be chained
// into one value.
std::uint64_t fnv1a(std::uint64_t h, std::string_view s) {
  for (char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ULL;
  }
  // Closes each text with a byte that UTF-8 does not use, so that "ab" followed by "c" hashes
  // differently from "a" followed by "bc".
  h ^= 0xFF;
  h *= 1099511628211ULL;
  return h;
}

std::string in_quotes(std::string_view s) {
  return "\"" + utf8_excerpt(trim_view(s), 40) + "\"";
}

}  // namespace

// These texts are shown to the user and also hashed by sign_layout: rewording one changes the
// signature of the layouts that have such a column.
std::string_view role_name(Role role) {
  switch (role) {
    case Role::value_date:
      return "value date";
    case Role::booking_date:
      return "booking date";
    case Role::amount:
      return "amount";
    case Role::debit:
      return "money out (debit)";
    case Role::credit:
      return "money in (credit)";
    case Role::sign:
      return "sign of the amount";
    case Role::type:
      return "movement type";
    case Role::reason:
      return "description";
    case Role::currency:
      return "currency";
    case Role::balance:
      return "running balance (never read as an amount)";
    case Role::comments:
      return "comments";
  }
  return "?";
}

// The first column with the role, or null. The pointer goes into `columns` and must not be used
// after that vector changes.
const LayoutColumn* StatementLayout::find(Role role) const {
  for (const LayoutColumn& c : columns) {
    if (c.role == role) {
      return &c;
    }
  }
  return nullptr;
}

// Nothing is returned both for a text that is no number and for one that contradicts the mark.
// Mark 0 leaves an open point or comma to the rule of read_amount_text.
std::optional<Decimal> read_amount_in(std::string_view text, char decimal_mark) {
  const auto n = number_text(text);
  if (!n) {
    return std::nullopt;
  }
  return parse_core(*n, decimal_mark);
}

// A date with one reading is returned whatever the order, so "2024-03-05" is also read in a
// day-first column. "03/04/2024" is 4 March month first and 3 April day first, and gives nothing
// if the order is year first.
std::optional<Date> read_date_in(std::string_view text, DateOrder order) {
  const DateForms f = date_forms(text);
  if (f.fixed) {
    return f.fixed;
  }
  return order == DateOrder::month_first ? f.month_first : order == DateOrder::day_first ? f.day_first : std::nullopt;
}

// Gives the same shape as the keys sign_layout stores: folded, positions kept, empty ones at the
// end dropped. Empty keys in the middle stay, since a key's place is its column.
std::vector<std::string> heading_keys_of(std::span<const std::string> headings) {
  std::vector<std::string> keys;
  for (const std::string& h : headings) {
    keys.push_back(fold(h));
  }
  while (!keys.empty() && keys.back().empty()) {
    keys.pop_back();
  }
  return keys;
}

// Returns the message for a refusal, or nothing when the row does not look like one of the known
// other exports. It is asked for single rows and keeps no state.
std::optional<std::string> not_a_statement(std::span<const RawCell> headings) {
  // Headings compared folded and without blanks, so "card_last4", "Card Last4" and "cardLast4"
  // are one. Three of a kind are needed: a statement may well have a fee or a quantity column.
  struct Kind {
    std::string_view what;
    std::string_view advice;
    std::initializer_list<std::string_view> marks;
  };
  static const Kind kinds[] = {
      {"an order history",
       "import the statement of the bank account or card the orders were paid with",
       {"orderid", "ordernumber", "orderurl", "orderdate", "orderstatus", "items", "itemtotal", "quantity", "sku",
        "asin", "shipping", "shippingrefund", "shippingaddress", "shipto", "gift", "trackingnumber", "carrier",
        "productname", "unitprice"}},
      {"a payment processor's export of the charges it took",
       "import the statement of the bank account its payouts reach",
       {"cardlast4",     "cardbrand",           "cardfingerprint", "cardfunding",
        "cardexpmonth",  "cardexpyear",         "cardname",        "customerid",
        "customeremail", "customerdescription", "amountrefunded",  "disputestatus",
        "disputereason", "disputedamount",      "paymentintentid", "captured",
        "sellermessage", "statementdescriptor", "convertedamount", "chargeid",
        "payoutid",      "balancetransactionid"}},
  };
  for (const Kind& kind : kinds) {
    std::vector<std::string> seen;
    for (const RawCell& cell : headings) {
      if (!cell) {
        continue;
      }
      // "card_last4" folds to "card last4" and then loses its blank, which gives the mark
      // "cardlast4". New marks must be written in that form.
      const std::string key = without_blanks(fold(*cell));
      if (std::find(kind.marks.begin(), kind.marks.end(), key) != kind.marks.end()) {
        seen.push_back(std::string(trim_view(*cell)));
      }
    }
    if (seen.size() >= 3) {
      std::string named;
      // The first three headings are named as the file writes them; an ellipsis shows that there
      // were more.
      for (std::size_t i = 0; i < seen.size() && i < 3; ++i) {
        named += (i ? ", " : "") + seen[i];
      }
      return "This is not a bank statement: its columns (" + named + (seen.size() > 3 ? "…" : "") + ") are those of " +
             std::string(kind.what) + ". To reconcile payments, " + std::string(kind.advice) + ".";
    }
  }
  return std::nullopt;
}

// ---- per-column counts ----

struct LayoutAnalyser::ColumnCounts {
  // Cells with text, and so the base of the shares below. One cell may count under several
  // headings at once: "20240305" is a number and a date.
  std::uint32_t filled = 0;
  // amounts
  std::uint32_t numbers = 0;
  // Zero counts as neither negative nor positive, so a column of zeros says nothing about signs.
  std::uint32_t negatives = 0;
  std::uint32_t positives = 0;  // above zero
  std::uint32_t id_like = 0;    // long digit runs or leading zeros: account numbers, references
  // The number of amounts that prove a decimal point, not of those that contain one; the same
  // holds for the comma.
  std::uint32_t point_decides = 0;
  std::uint32_t comma_decides = 0;
  std::uint32_t ambiguous_marks = 0;
  std::string point_example, comma_example, ambiguous_example;
  // dates
  std::uint32_t dates = 0;
  std::uint32_t day_only = 0;    // readable day first only
  std::uint32_t month_only = 0;  // month first only
  std::uint32_t both_orders = 0;
  std::uint32_t dotted = 0;
  std::uint32_t fixed = 0;
  // Counted when a text has no other reading as a date. They are not part of `dates`, so a column
  // of day numbers does not pass mostly_dates.
  std::uint32_t serials = 0;
  std::string day_example, month_example, both_example, fixed_example;
  // words
  std::uint32_t currencies = 0;
  std::uint32_t sign_words = 0;
  std::uint32_t out_words = 0;
  std::uint32_t short_sign_words = 0;  // one or two letters, or "+"/"-"

  // Tests one cell for everything a column could be, since its role is not known yet. The numbers
  // gathered for a date column are meaningless (a dotted date even counts as proof of a decimal
  // comma), so the decisions read just the counts that suit the role.
  void add(std::string_view text) {
    text = trim_view(text);
    if (text.empty()) {
      return;
    }
    ++filled;
    if (const auto n = number_text(text)) {
      ++numbers;
      const std::string& core = n->core;
      const bool nonzero = std::any_of(core.begin(), core.end(), [](char c) { return c >= '1' && c <= '9'; });
      if (nonzero) {
        ++(n->negative ? negatives : positives);
      }
      // Nine or more plain digits, or a leading zero as in "0049123", look like a reference. A
      // mark or group separator rules that out, so "0.50" and "1 234 567 890" are ordinary
      // amounts.
      if (core.find_first_of(".,g") == std::string::npos && (core.size() >= 9 || (core.size() > 1 && core[0] == '0'))) {
        ++id_like;
      }
      switch (mark_evidence(core)) {
        case MarkEvidence::point:
          keep(point_example, text, point_decides);
          break;
        case MarkEvidence::comma:
          keep(comma_example, text, comma_decides);
          break;
        case MarkEvidence::ambiguous:
          keep(ambiguous_example, text, ambiguous_marks);
          break;
        default:
          break;
      }
    }
    const DateForms f = date_forms(text);
    if (any_date(f)) {
      ++dates;
      // Exactly one of the four counters goes up for a readable date, so they add up to `dates`.
      if (f.fixed) {
        keep(fixed_example, text, fixed);
      } else if (f.day_first && f.month_first) {
        keep(both_example, text, both_orders);
        dotted += f.dotted ? 1 : 0;
      } else if (f.day_first) {
        keep(day_example, text, day_only);
      } else {
        keep(month_example, text, month_only);
      }
    } else if (serial_date(text)) {
      ++serials;
    }
    // The length test keeps descriptions from being looked up and matches the longest currency
    // name that the amount reader accepts.
    if (text.size() <= 5 && read_currency(text).kind != CurrencyReading::Kind::unknown) {
      ++currencies;
    }
    if (const SignWord w = text.size() <= 24 ? sign_word(text) : SignWord::none; w != SignWord::none) {
      ++sign_words;
      out_words += w == SignWord::out ? 1 : 0;
      // Tells marks such as "D" and "Cr" from words such as "debit"; recognise_by_values uses the
      // share to choose between a sign column and a type column.
      short_sign_words += fold(text).size() <= 2 || text == "-" || text == "+" ? 1 : 0;
    }
  }

  // Adds the counts of another part of the file. An example already here is kept, so merging later
  // rows into earlier ones leaves the earliest example as the evidence.
  void merge(const ColumnCounts& o) {
    const auto first = [](std::string& a, const std::string& b) {
      if (a.empty()) {
        a = b;
      }
    };
    filled += o.filled;
    numbers += o.numbers;
    negatives += o.negatives;
    positives += o.positives;
    id_like += o.id_like;
    point_decides += o.point_decides;
    comma_decides += o.comma_decides;
    ambiguous_marks += o.ambiguous_marks;
    first(point_example, o.point_example);
    first(comma_example, o.comma_example);
    first(ambiguous_example, o.ambiguous_example);
    dates += o.dates;
    day_only += o.day_only;
    month_only += o.month_only;
    both_orders += o.both_orders;
    dotted += o.dotted;
    fixed += o.fixed;
    serials += o.serials;
    first(day_example, o.day_example);
    first(month_example, o.month_example);
    first(both_example, o.both_example);
    first(fixed_example, o.fixed_example);
    currencies += o.currencies;
    sign_words += o.sign_words;
    out_words += o.out_words;
    short_sign_words += o.short_sign_words;
  }

  // At least nine cells in ten must be numbers and fewer than half of those may look like
  // references: 18 of 20 passes, 17 of 20 does not. Integer products avoid division, and an empty
  // column is none of these kinds.
  bool mostly_numbers() const { return filled > 0 && numbers * 10 >= filled * 9 && id_like * 2 < numbers; }
  bool mostly_dates() const { return filled > 0 && dates * 10 >= filled * 9; }
  bool mostly_currencies() const { return filled > 0 && currencies * 10 >= filled * 9; }
  bool mostly_sign_words() const { return filled > 0 && sign_words * 10 >= filled * 9; }
  // A column of one word only ("credit" on every line) may name anything but a sign.
  bool both_signs() const { return out_words > 0 && out_words < sign_words; }

 private:
  // The count doubles as the test for the first example, so `example` and `count` must belong
  // together.
  static void keep(std::string& example, std::string_view text, std::uint32_t& count) {
    if (count++ == 0) {
      example = utf8_excerpt(text, 40);
    }
  }
};

// Defined here and not in the header because ColumnCounts is complete only in this file, and the
// vector of them has to create and destroy its elements.
LayoutAnalyser::LayoutAnalyser() = default;
LayoutAnalyser::~LayoutAnalyser() = default;

// Takes rows in file order. The first kKeptRows are copied whole, blank lines and totals included,
// because a heading may still be among them and its place is not known. From then on just the
// counts grow, so memory does not rise with the length of the file.
void LayoutAnalyser::row(std::uint32_t index, std::span<const RawCell> cells) {
  if (kept_.size() < kKeptRows) {
    KeptRow kept{index, {}};
    const std::size_t n = std::min(cells.size(), kMaxColumns);
    kept.cells.reserve(n);
    for (std::size_t c = 0; c < n; ++c) {
      const RawCell& cell = cells[c];
      // Overlong cells are shortened before they are kept; together with the limits on rows and
      // columns this bounds what the analyser holds.
      if (cell && cell->size() > kMaxCellBytes) {
        kept.cells.emplace_back(utf8_excerpt(*cell, kMaxCellBytes / 4));
      } else {
        kept.cells.push_back(cell);
      }
    }
    kept_.push_back(std::move(kept));
    return;
  }
  // From here on the row is filtered at once, by the same blank and total tests that
  // collect_data_rows applies to the kept rows later, so the two sets of counts can be added.
  if (blank_row(cells)) {
    return;
  }
  // Any cell that reads as a date will do, as the date columns are not known yet.
  const auto dated = [&] {
    return std::any_of(cells.begin(), cells.end(), [](const RawCell& c) { return c && any_date(date_forms(*c)); });
  };
  if (footer_label(cells, dated)) {
    return;
  }
  const std::size_t n = std::min(cells.size(), kMaxColumns);
  // Rows differ in width: the counts grow to the widest row seen, up to kMaxColumns.
  if (tail_.size() < n) {
    tail_.resize(n);
  }
  for (std::size_t c = 0; c < n; ++c) {
    if (has_text(cells[c])) {
      tail_[c].add(*cells[c]);
    }
  }
}

namespace {

using Counts = LayoutAnalyser::ColumnCounts;

// A column with the role proposed for it, before formats are decided. `by_values` marks a role
// that came from the cells rather than from the heading, which build_columns turns into a request
// to confirm.
struct Found {
  std::int64_t column;
  Role role;
  std::string heading;
  HeadingKind kind = HeadingKind::plain;
  std::uint8_t langs = 0;
  bool by_values = false;
};

// Roles that may be held by one column. Descriptions and comments may be spread over several, and
// read_line joins them.
bool single(Role r) {
  return r != Role::reason && r != Role::comments;
}

bool is_date_role(Role r) {
  return r == Role::value_date || r == Role::booking_date;
}

bool is_money_role(Role r) {
  return r == Role::amount || r == Role::debit || r == Role::credit || r == Role::balance;
}

std::string column_name(const LayoutColumn& c) {
  std::string s = "Column " + column_letters(c.column);
  if (!c.heading.empty()) {
    s += " " + in_quotes(c.heading);
  }
  return s;
}

std::string column_label(const LayoutColumn& c) {
  std::string s = "column " + column_letters(c.column);
  if (!c.heading.empty()) {
    s += " " + in_quotes(c.heading);
  }
  return s;
}

// Translates the field names that _map_columns returns. A name not listed gives nothing and its
// column is left to the later steps.
std::optional<Role> role_of_field(std::string_view field) {
  static constexpr std::pair<std::string_view, Role> kFields[] = {
      {"value_date", Role::value_date}, {"transaction_date", Role::booking_date},
      {"reason", Role::reason},         {"movement_type", Role::type},
      {"amount", Role::amount},         {"currency", Role::currency},
      {"available", Role::balance},     {"comments", Role::comments},
  };
  for (const auto& [f, r] : kFields) {
    if (f == field) {
      return r;
    }
  }
  return std::nullopt;
}

// The running balance moves by the amounts: between two lines it changes by the later line's
// amount (oldest first) or by the earlier one's (newest first).
bool moves_by(const std::vector<std::span<const RawCell>>& rows, std::int64_t amount, std::int64_t balance,
              char amount_mark, char balance_mark) {
  // Pairs are formed between neighbouring lines that both have an amount and a balance; a line
  // without either breaks the chain, since the step across it would cover more than one amount.
  bool have_previous = false;
  std::int64_t prev_amount = 0, prev_balance = 0;  // in cents
  int pairs = 0, matches = 0;
  for (const auto& cells : rows) {
    const auto a = read_amount_in(cell_text(cells, amount), amount_mark);
    const auto b = read_amount_in(cell_text(cells, balance), balance_mark);
    std::int64_t a_cents = 0, b_cents = 0;
    try {
      if (a && b) {
        // Cents make the comparison exact. An amount too large for Money throws, and its line is
        // treated as a break in the chain.
        a_cents = a->to_money().cents();
        b_cents = b->to_money().cents();
      }
    } catch (const MoneyRangeError&) {
      have_previous = false;
      continue;
    }
    if (!a || !b) {
      have_previous = false;
      continue;
    }
    if (have_previous) {
      ++pairs;
      // Magnitudes: the amounts may be unsigned, their sign written in another column.
      const std::int64_t step = std::abs(b_cents - prev_balance);
      // Amount 20.00 with balances of 100.00 and then 80.00 gives a step of 2000 cents, which
      // equals the later amount in an oldest-first file. Newest first, the step equals the earlier
      // line's amount instead.
      if (step == std::abs(a_cents) || step == std::abs(prev_amount)) {
        ++matches;
      }
    }
    have_previous = true;
    prev_amount = a_cents;
    prev_balance = b_cents;
  }
  // More than half of the pairs must fit, so a few odd lines do not hide a balance, and a file
  // with a single movement proves nothing.
  return pairs > 0 && matches * 2 > pairs;
}

// Holds the state of one analysis: run() is called once and its steps fill the members for one
// another. The constructor's arguments are kept as references and data_ points into the rows, so
// they have to outlive the object and stay unchanged.
class Analysis {
 public:
  Analysis(const std::vector<std::vector<RawCell>>& rows, const std::vector<std::uint32_t>& indexes,
           const std::vector<Counts>& tail)
      : rows_(rows), indexes_(indexes), tail_(tail) {}

  // The order of the calls matters. Counting needs the data rows, which need the heading's place;
  // settling ambiguous headings needs the counts; formats need the final columns; the messages and
  // the signature need all decisions.
  StatementLayout run() {
    if (rows_.empty()) {
      layout_.refusal = "The file has no lines.";
      return layout_;
    }
    find_headings();
    // Looked for also when no heading row was told: such exports name few movement roles.
    for (std::size_t r = 0; r < rows_.size() && r < LayoutAnalyser::kHeadingSearchRows; ++r) {
      // Looks at each of the first rows and not just at the chosen heading, as a row of a foreign
      // export may not have been recognised as one.
      if (auto why = not_a_statement(rows_[r])) {
        layout_.refusal = std::move(*why);
        layout_.not_a_statement = true;
        return finish_refused();
      }
    }
    collect_data_rows();
    count_columns();
    settle_headings();
    // With a heading row just a missing date or amount is sought by values; without one all roles
    // come from the values.
    if (!heading_) {
      recognise_by_values();
    } else {
      fill_missing_by_values();
    }
    if (!has_role(Role::value_date) && !has_role(Role::booking_date)) {
      layout_.refusal = "No column of dates was found.";
      return finish_refused();
    }
    if (!has_role(Role::amount) && !has_role(Role::debit) && !has_role(Role::credit)) {
      layout_.refusal = "No column of amounts was found.";
      return finish_refused();
    }
    // Runs after the check for a date column above, which guarantees that there is one to turn
    // into the value date.
    only_date_is_value_date();
    build_columns();
    decide_dates();
    decide_numbers();
    decide_sign();
    if (heading_) {
      // heading_ is a position among the kept rows; the layout wants the row's index as the caller
      // gave it.
      layout_.heading_row = indexes_[*heading_];
    }
    describe();
    layout_.usable = true;
    sign_layout();
    return layout_;
  }

 private:
  // ---- headings ----

  void find_headings() {
    const std::size_t limit = std::min(rows_.size(), LayoutAnalyser::kHeadingSearchRows);
    for (std::size_t r = 0; r < limit; ++r) {
      const std::span<const RawCell> cells(rows_[r]);
      if (!is_header_row(cells)) {
        continue;
      }
      std::vector<Found> known;
      bool date = false, amount = false;
      for (const auto& [column, field] : _map_columns(cells)) {
        const auto role = role_of_field(field);
        if (!role) {
          continue;
        }
        date = date || is_date_role(*role);
        amount = amount || *role == Role::amount;
        known.push_back({column, *role, std::string(cell_text(cells, column))});
      }
      // The known mapping is accepted just when it yields a date and an amount. A table with debit
      // and credit columns instead falls through to the scoring below.
      if (date && amount) {
        heading_ = r;
        found_ = std::move(known);
        layout_.found_by_known_headings = true;
      }
      // Just the first row that is_header_row accepts is tried, whether or not it gave enough.
      break;
    }
    // The row that names the most roles of a movement, a date or money among them.
    std::optional<std::size_t> best;
    std::size_t best_score = 0;
    for (std::size_t r = 0; r < limit; ++r) {
      // A set, so a role named twice scores once and a line of repeated words does not win.
      std::set<Role> roles;
      bool date = false, money = false;
      for (const RawCell& cell : rows_[r]) {
        if (!cell) {
          continue;
        }
        if (auto m = match_heading(*cell)) {
          roles.insert(m->role);
          date = date || is_date_role(m->role) || m->kind == HeadingKind::currency_or_value_date;
          money = money || is_money_role(m->role);
        }
      }
      // "Date, Description, Amount, Balance" names four roles and scores six with the extra points
      // for a date and for money. Being strictly greater, a later row must be better to win, so a
      // tie keeps the earlier one.
      const std::size_t score = roles.size() + (date ? 1 : 0) + (money ? 1 : 0);
      if (roles.size() >= 2 && (date || money) && score > best_score) {
        best = r;
        best_score = score;
      }
    }
    if (heading_) {
      // The known headings decided the columns they name; the others add what they lack.
      add_matches(*heading_, /*only_missing=*/true);
      return;
    }
    if (best) {
      // Set before the columns are matched: from here on the file counts as having a heading row,
      // and the data starts below it.
      heading_ = *best;
      add_matches(*best, false);
    }
  }

  // Adds the columns of row `r` that match_heading knows. In the full mode roles may be added
  // twice, which settle_headings sorts out once the values are counted.
  void add_matches(std::size_t r, bool only_missing) {
    const auto& cells = rows_[r];
    for (std::size_t c = 0; c < cells.size(); ++c) {
      if (!cells[c]) {
        continue;
      }
      const auto m = match_heading(*cells[c]);
      if (!m || taken(static_cast<std::int64_t>(c))) {
        continue;
      }
      // found_ grows during this loop, so a missing role is filled by its first column and later
      // ones are passed over, descriptions included.
      if (only_missing && has_role(m->role)) {
        continue;
      }
      found_.push_back({static_cast<std::int64_t>(c), m->role, std::string(trim_view(*cells[c])), m->kind, m->langs});
    }
    for (const auto& cell : cells) {
      if (cell) {
        if (const auto m = match_heading(*cell)) {
          // Collected from all matching headings, also those whose column was already taken,
          // because the language rests on the row as a whole. The known mapping carries no
          // languages of its own.
          heading_langs_.push_back(m->langs);
        }
        card_ = card_ || card_heading(*cell);
      }
    }
    const auto has_heading = [&](std::string_view key) {
      return std::any_of(cells.begin(), cells.end(), [&](const RawCell& c) { return c && fold(*c) == key; });
    };
    // A transaction date beside a posting date also counts as a sign of a card export. Like a card
    // heading it is just a hint, which decide_sign weighs against the amounts.
    card_ = card_ || (has_heading("transaction date") && (has_heading("posted date") || has_heading("post date")));
  }

  bool taken(std::int64_t column) const {
    return std::any_of(found_.begin(), found_.end(), [&](const Found& f) { return f.column == column; });
  }

  bool has_role(Role r) const {
    return std::any_of(found_.begin(), found_.end(), [&](const Found& f) { return f.role == r; });
  }

  // Null if no column has the role. The pointer goes into found_, so it must not be held while
  // columns are added or sorted.
  Found* with_role(Role r) {
    for (Found& f : found_) {
      if (f.role == r) {
        return &f;
      }
    }
    return nullptr;
  }

  // ---- the lines that carry movements ----

  bool heading_repeat(std::span<const RawCell> cells) const {
    if (!heading_) {
      return false;
    }
    const auto& h = rows_[*heading_];
    std::size_t same = 0;
    for (std::size_t c = 0; c < h.size(); ++c) {
      const std::string_view a = cell_text(h, static_cast<std::int64_t>(c));
      const std::string_view b = cell_text(cells, static_cast<std::int64_t>(c));
      // Both cells must be empty or both equal once folded; one difference makes it an ordinary
      // line.
      if (a.empty() != b.empty() || (!a.empty() && fold(a) != fold(b))) {
        return false;
      }
      same += a.empty() ? 0 : 1;
    }
    // At least two equal texts are asked for, so a heading row with a single text does not swallow
    // data lines.
    return same >= 2;
  }

  void collect_data_rows() {
    // Starts below the heading, so titles and account details above it do not enter the counts.
    // Without a heading all kept rows are candidates.
    for (std::size_t r = heading_ ? *heading_ + 1 : 0; r < rows_.size(); ++r) {
      const std::span<const RawCell> cells(rows_[r]);
      if (blank_row(cells) || heading_repeat(cells)) {
        continue;
      }
      const auto dated = [&] {
        return std::any_of(cells.begin(), cells.end(), [](const RawCell& c) { return c && any_date(date_forms(*c)); });
      };
      if (footer_label(cells, dated)) {
        continue;
      }
      data_.push_back(cells);
    }
  }

  // Counts the kept data rows first and then adds the tail, which keeps the examples from the
  // start of the file. The width is that of the widest row in either part, so the merge stays in
  // range.
  void count_columns() {
    std::size_t width = tail_.size();
    for (const auto& cells : data_) {
      width = std::max(width, cells.size());
    }
    counts_.assign(width, Counts{});
    for (const auto& cells : data_) {
      for (std::size_t c = 0; c < cells.size(); ++c) {
        if (has_text(cells[c])) {
          counts_[c].add(*cells[c]);
        }
      }
    }
    for (std::size_t c = 0; c < tail_.size(); ++c) {
      counts_[c].merge(tail_[c]);
    }
  }

  const Counts& counts(std::int64_t column) const {
    // An empty set of counts for a column that no data row reaches, such as a heading at the far
    // right with nothing below it; its shares are all false.
    static const Counts kNone{};
    return column >= 0 && static_cast<std::size_t>(column) < counts_.size() ? counts_[column] : kNone;
  }

  // "Valuta" names the currency in one bank and the value date in another: its values tell.
  // A column named once more than it may be keeps its first place.
  void settle_headings() {
    std::vector<Found> settled;
    for (Found f : found_) {
      if (f.kind == HeadingKind::currency_or_value_date) {
        const Counts& k = counts(f.column);
        if (k.mostly_currencies()) {
          f.role = Role::currency;
        } else if (!k.mostly_dates() && k.filled > 0) {
          // Neither currencies nor dates: the heading is ignored and the column is free again for
          // the search by values. A column with no values at all keeps its role as value date.
          continue;
        }
      }
      // found_ still has the columns of the known headings in front, so they win over matches that
      // were added later. Sorting before this point would change which one is kept.
      const bool again = single(f.role) &&
                         std::any_of(settled.begin(), settled.end(), [&](const Found& s) { return s.role == f.role; });
      if (!again) {
        settled.push_back(std::move(f));
      }
    }
    found_ = std::move(settled);
    std::sort(found_.begin(), found_.end(), [](const Found& a, const Found& b) { return a.column < b.column; });
  }

  std::string heading_of(std::int64_t column) const {
    return heading_ ? std::string(cell_text(rows_[*heading_], column)) : std::string();
  }

  bool free_column(std::int64_t c) const { return !taken(c); }

  // The leftmost column that has values, no role yet and passes the test. As each role found is
  // added to found_, the order of the searches decides who gets a column.
  std::optional<std::int64_t> first_column(const std::function<bool(std::int64_t, const Counts&)>& fits) const {
    for (std::size_t c = 0; c < counts_.size(); ++c) {
      const auto column = static_cast<std::int64_t>(c);
      if (free_column(column) && counts_[c].filled > 0 && fits(column, counts_[c])) {
        return column;
      }
    }
    return std::nullopt;
  }

  bool filled_enough(const Counts& k) const { return k.filled * 2 >= data_.size() && k.filled > 0; }

  void fill_missing_by_values() {
    if (!has_role(Role::value_date) && !has_role(Role::booking_date)) {
      if (auto c = first_column([&](std::int64_t, const Counts& k) { return k.mostly_dates() && filled_enough(k); })) {
        // Taken as a booking date at first; only_date_is_value_date turns it into the value date,
        // since this branch runs when there is no other date.
        found_.push_back({*c, Role::booking_date, heading_of(*c), HeadingKind::plain, 0, true});
      }
    }
    if (!has_role(Role::amount) && !has_role(Role::debit) && !has_role(Role::credit)) {
      if (auto c =
              first_column([&](std::int64_t, const Counts& k) { return k.mostly_numbers() && filled_enough(k); })) {
        found_.push_back({*c, Role::amount, heading_of(*c), HeadingKind::plain, 0, true});
      }
    }
    std::sort(found_.begin(), found_.end(), [](const Found& a, const Found& b) { return a.column < b.column; });
  }

  // A file without headings: a date column, an amount column (the first with decimals), a
  // balance that moves by the amounts, a currency, a column of debit/credit words and the text
  // column whose values differ most.
  void recognise_by_values() {
    // The date comes first: without it the file is refused anyway, and taking its column early
    // keeps later steps off it.
    const auto date = first_column([&](std::int64_t, const Counts& k) { return k.mostly_dates() && filled_enough(k); });
    if (!date) {
      return;
    }
    found_.push_back({*date, Role::value_date, {}, HeadingKind::plain, 0, true});
    // Dates have to be excluded by name, because "20240305" and "05.03.2024" also pass as numbers.
    const auto money = [&](std::int64_t, const Counts& k) { return k.mostly_numbers() && !k.mostly_dates(); };
    auto amount = first_column([&](std::int64_t c, const Counts& k) {
      // A decimal or thousands mark tells money from counters and codes. If no column has one, the
      // search below accepts whole numbers too.
      return money(c, k) && filled_enough(k) && k.point_decides + k.comma_decides + k.ambiguous_marks > 0;
    });
    if (!amount) {
      amount = first_column([&](std::int64_t c, const Counts& k) { return money(c, k) && filled_enough(k); });
    }
    if (!amount) {
      return;
    }
    found_.push_back({*amount, Role::amount, {}, HeadingKind::plain, 0, true});
    const char amount_mark = mark_of(counts(*amount));
    for (std::size_t c = 0; c < counts_.size(); ++c) {
      const auto column = static_cast<std::int64_t>(c);
      // The balance is found by arithmetic and not by place, so it may stand on either side of the
      // amount. Each of the two columns is read with its own mark.
      if (free_column(column) && money(column, counts_[c]) &&
          moves_by(data_, *amount, column, amount_mark, mark_of(counts_[c]))) {
        found_.push_back({column, Role::balance, {}, HeadingKind::plain, 0, true});
        break;
      }
    }
    if (auto c = first_column([](std::int64_t, const Counts& k) { return k.mostly_currencies(); })) {
      found_.push_back({*c, Role::currency, {}, HeadingKind::plain, 0, true});
    }
    if (auto c = first_column([](std::int64_t, const Counts& k) { return k.mostly_sign_words() && k.both_signs(); })) {
      const Counts& k = counts(*c);
      // Mostly marks of one or two letters make it a sign column; words such as "debit" and
      // "credit" make it a movement type, which decide_sign can still use and asks the user to
      // confirm.
      found_.push_back(
          {*c, k.short_sign_words * 2 > k.sign_words ? Role::sign : Role::type, {}, HeadingKind::plain, 0, true});
    }
    std::optional<std::int64_t> text;
    std::size_t most = 0;
    for (std::size_t c = 0; c < counts_.size(); ++c) {
      const auto column = static_cast<std::int64_t>(c);
      const Counts& k = counts_[c];
      // A column that is more than half numbers or dates is no description, even if its values
      // differ on every line.
      if (!free_column(column) || k.filled == 0 || k.numbers * 2 > k.filled || k.dates * 2 > k.filled) {
        continue;
      }
      std::set<std::string> distinct;
      for (const auto& cells : data_) {
        distinct.insert(std::string(cell_text(cells, column)));
      }
      // On a tie the leftmost column stays. The variety of values is what tells a description from
      // a repeated category.
      if (distinct.size() > most) {
        most = distinct.size();
        text = column;
      }
    }
    if (text) {
      found_.push_back({*text, Role::reason, {}, HeadingKind::plain, 0, true});
    }
    std::sort(found_.begin(), found_.end(), [](const Found& a, const Found& b) { return a.column < b.column; });
  }

  // The mark proved by more amounts, with the point winning a tie, or 0 when no amount proves one.
  static char mark_of(const Counts& k) {
    if (k.comma_decides > k.point_decides) {
      return ',';
    }
    return k.point_decides > 0 ? '.' : 0;
  }

  // A statement's only date is the day the money moved, as the older import reads it.
  void only_date_is_value_date() {
    if (!has_role(Role::value_date)) {
      // with_role cannot return null here: run() has refused files that have neither kind of date.
      with_role(Role::booking_date)->role = Role::value_date;
    }
  }

  void build_columns() {
    for (const Found& f : found_) {
      LayoutColumn c;
      c.column = f.column;
      c.role = f.role;
      c.heading = f.heading;
      layout_.columns.push_back(std::move(c));
      // A description found by values raises no doubt, as it decides neither money nor dates.
      // Without a heading row one general doubt in describe() covers all columns.
      if (f.by_values && heading_ && f.role != Role::reason) {
        layout_.doubts.push_back(column_name(layout_.columns.back()) + ": taken as the " +
                                 std::string(role_name(f.role)) +
                                 " by its values; its heading is not one known here. Confirm it.");
      }
    }
  }

  // ---- date orders ----

  std::uint8_t language() const {
    // Narrows the languages heading by heading: "Datum" leaves German and Dutch, "Betrag" then
    // German. A heading that shares nothing with what is left, such as an English word among them,
    // is skipped instead of emptying the set. Returns 0 when no heading was recognised.
    std::uint8_t common = kAll;
    for (std::uint8_t l : heading_langs_) {
      if ((common & l) != 0) {
        common &= l;
      }
    }
    return heading_langs_.empty() ? 0 : common;
  }

  void decide_dates() {
    const std::uint8_t langs = language();
    // If English is still possible the order stays open, since English is written in both orders.
    // "Date" and "Description" alone leave English and French, so they decide nothing; "Montant"
    // beside them leaves French.
    const bool language_day_first = langs != 0 && (langs & kEn) == 0;
    std::optional<DateFormat> decided_by_value;
    std::string decided_in;
    for (LayoutColumn& c : layout_.columns) {
      if (!is_date_role(c.role)) {
        continue;
      }
      const Counts& k = counts(c.column);
      DateFormat f;
      // The evidence is used from the strongest down: dates that allow one order, then the form,
      // then the language of the headings. One date such as "03/25/2024" is enough to settle a
      // column that has no opposite example.
      if (k.month_only > 0 && k.day_only == 0) {
        f = {DateOrder::month_first, Decision::by_value, k.month_example};
      } else if (k.day_only > 0 && k.month_only == 0) {
        f = {DateOrder::day_first, Decision::by_value, k.day_example};
      } else if (k.day_only > 0 && k.month_only > 0) {
        const bool month = k.month_only > k.day_only;
        f = {month ? DateOrder::month_first : DateOrder::day_first, Decision::by_value,
             month ? k.month_example : k.day_example};
        layout_.doubts.push_back(column_name(c) + ": some dates can only be read day first (" + k.day_example +
                                 "), others only month first (" + k.month_example + "); " + (month ? "month" : "day") +
                                 " first was taken, as most are. Confirm the order.");
      } else if (k.both_orders == 0) {
        // Four digits in front show as digits at the first and fourth place: "2024-03-05" passes,
        // "5 March 2024" does not. The order makes no difference to reading these dates, which
        // have one reading; it matters for the message and the signature.
        const bool iso = k.fixed_example.size() >= 4 && digit(k.fixed_example[0]) && digit(k.fixed_example[3]);
        f = {iso ? DateOrder::year_first : DateOrder::day_first, k.fixed > 0 ? Decision::by_form : Decision::undecided,
             k.fixed_example};
      } else if (k.dotted * 2 > k.both_orders) {
        // More than half of the open dates must be dotted for the form to decide.
        f = {DateOrder::day_first, Decision::by_form, k.both_example};
      } else if (language_day_first) {
        f = {DateOrder::day_first, Decision::by_language, k.both_example};
      } else {
        f = {DateOrder::day_first, Decision::undecided, k.both_example};
      }
      // The first column settled by its values serves the others. Orders that came from form or
      // language are not passed on.
      if (f.decision == Decision::by_value && !decided_by_value) {
        decided_by_value = f;
        decided_in = column_label(c);
      }
      c.date = f;
    }
    for (LayoutColumn& c : layout_.columns) {
      if (!c.date || c.date->decision != Decision::undecided) {
        continue;
      }
      if (decided_by_value) {
        // The second pass is needed because the deciding column may stand to the right of the
        // undecided one. The evidence now names that column instead of an example.
        c.date = DateFormat{decided_by_value->order, Decision::by_other_column, decided_in};
      } else if (counts(c.column).both_orders > 0) {
        layout_.doubts.push_back(column_name(c) + ": the dates (such as " + c.date->evidence +
                                 ") read as days both day first and month first; they were taken day first. "
                                 "Confirm the order.");
      }
    }
  }

  // ---- decimal marks ----

  void decide_numbers() {
    std::optional<NumberFormat> file_mark;
    std::string decided_in;
    for (LayoutColumn& c : layout_.columns) {
      if (!is_money_role(c.role)) {
        continue;
      }
      const Counts& k = counts(c.column);
      NumberFormat f;
      if (k.comma_decides > 0 || k.point_decides > 0) {
        // Both marks may be proved in one column; the more frequent one is used and the conflict
        // is reported. The amounts that contradict it will then be refused by read_amount_in or
        // read as grouped.
        const bool comma = k.comma_decides > k.point_decides;
        f = {comma ? ',' : '.', Decision::by_value, comma ? k.comma_example : k.point_example};
        if (k.comma_decides > 0 && k.point_decides > 0) {
          layout_.doubts.push_back(column_name(c) + ": some amounts are written with a decimal comma (" +
                                   k.comma_example + "), others with a decimal point (" + k.point_example + "); " +
                                   (comma ? "the comma" : "the point") + " was taken, as most are. Confirm it.");
        }
        // Taken from the first money column with proof, balances included: a balance of "1.234,56"
        // also settles an amount column that holds whole numbers.
        if (!file_mark) {
          file_mark = f;
          decided_in = column_label(c);
        }
      }
      // Set for each money column, decided or not. read_line treats a column with a number format
      // as money, so leaving it out would make the cell's amount be ignored.
      c.number = f;
    }
    for (LayoutColumn& c : layout_.columns) {
      if (!c.number || c.number->decision != Decision::undecided) {
        continue;
      }
      const Counts& k = counts(c.column);
      if (file_mark) {
        c.number = NumberFormat{file_mark->decimal_mark, Decision::by_other_column, decided_in};
      } else if (k.ambiguous_marks > 0) {
        c.number->evidence = k.ambiguous_example;
        // An unsettled balance raises no doubt, since no amount is taken from it.
        if (c.role != Role::balance) {
          layout_.doubts.push_back(column_name(c) + ": amounts such as " + in_quotes(k.ambiguous_example) +
                                   " may be written with a decimal mark or a thousands mark; they were read by the "
                                   "older rule (a comma groups thousands, a point is the decimal mark). Confirm the "
                                   "decimal mark.");
        }
      }
    }
  }

  // ---- signs ----

  void decide_sign() {
    // The pointer goes into layout_.columns. The one branch that inserts a column returns straight
    // after, before the pointer could be used again.
    const LayoutColumn* amount = layout_.find(Role::amount);
    if (amount == nullptr) {
      layout_.sign = SignRule::debit_credit;
      return;
    }
    const Counts& k = counts(amount->column);
    // Another column is asked for the sign just when no amount has a minus and at least one is
    // above zero. One negative amount shows that the file signs its amounts itself.
    const bool unsigned_amounts = k.negatives == 0 && k.positives > 0;
    if (unsigned_amounts) {
      // A column headed as the sign goes before a movement type. Either has to hold sign words in
      // nine cells of ten, but it may hold one word only, as in a month with nothing but debits.
      for (const Role r : {Role::sign, Role::type}) {
        const LayoutColumn* c = layout_.find(r);
        if (c != nullptr && counts(c->column).mostly_sign_words()) {
          layout_.sign = r == Role::sign ? SignRule::sign_column : SignRule::type_column;
          sign_from_ = c->column;
          return;
        }
      }
      if (heading_) {
        // A column of D/C marks whose heading is not known.
        for (std::size_t c = 0; c < counts_.size(); ++c) {
          const auto column = static_cast<std::int64_t>(c);
          if (free_column(column) && counts_[c].mostly_sign_words() && counts_[c].both_signs() &&
              counts_[c].filled * 10 >= data_.size() * 9) {
            // The column is inserted at its place by number, so that the messages and the
            // signature follow the order of the file. Dates and numbers are settled by now, and it
            // needs neither format.
            LayoutColumn col{column, Role::sign, heading_of(column), std::nullopt, std::nullopt};
            const auto at = std::find_if(layout_.columns.begin(), layout_.columns.end(),
                                         [&](const LayoutColumn& l) { return l.column > column; });
            layout_.columns.insert(at, std::move(col));
            layout_.sign = SignRule::sign_column;
            sign_from_ = column;
            layout_.doubts.push_back("Column " + column_letters(column) +
                                     ": its values (D/C, debit/credit) were taken as the sign of the amounts; its "
                                     "heading is not one known here. Confirm it.");
            return;
          }
        }
      }
    }
    // The kind of the heading is known to found_ but not to the layout's columns, so the amount is
    // looked up there again.
    const Found* f = nullptr;
    for (const Found& x : found_) {
      if (x.column == amount->column) {
        f = &x;
      }
    }
    if (f != nullptr && f->kind == HeadingKind::charge) {
      layout_.sign = SignRule::inverted;
      inverted_why_ = "its amount column is headed " + in_quotes(amount->heading);
      return;
    }
    const std::uint32_t nonzero = k.positives + k.negatives;
    // At least three quarters of the amounts that are not zero must be positive: 15 of 20 turns
    // the signs round, 14 of 20 does not. Otherwise the layout keeps the sign rule it started
    // with.
    if (card_ && nonzero > 0 && k.positives * 4 >= nonzero * 3) {
      layout_.sign = SignRule::inverted;
      inverted_why_ = "its headings are those of a card's transactions and " + std::to_string(k.positives) + " of " +
                      std::to_string(nonzero) + " amounts are positive";
    }
  }

  // ---- what the user is told ----

  std::string date_sentence(const DateFormat& f) const {
    const char* order = f.order == DateOrder::day_first     ? "day first"
                        : f.order == DateOrder::month_first ? "month first"
                                                            : "year first";
    switch (f.decision) {
      case Decision::by_value:
        return std::string(order) + " (" + f.evidence + " decided)";
      case Decision::by_form:
        if (f.order == DateOrder::year_first) {
          return "year first (" + f.evidence + ")";
        }
        // A letter in the example tells a date with a month name from a numeric one; both have
        // been settled by their form.
        if (!f.evidence.empty() && std::any_of(f.evidence.begin(), f.evidence.end(), ascii_letter)) {
          return "month written as a name (" + f.evidence + ")";
        }
        return std::string(order) + " (dotted dates such as " + f.evidence + " are written day first)";
      case Decision::by_language:
        return std::string(order) + " (the headings are " + std::string(language_name(language())) +
               ", which writes the day first)";
      case Decision::by_other_column:
        return std::string(order) + " (as in " + f.evidence + ")";
      case Decision::undecided:
        return f.evidence.empty() ? std::string("no dates to tell the order; day first")
                                  : std::string("order undecided, taken day first");
    }
    return order;
  }

  static std::string number_sentence(const NumberFormat& f) {
    const std::string mark = f.decimal_mark == ',' ? "decimal comma" : "decimal point";
    switch (f.decision) {
      case Decision::by_value:
        return mark + " (" + f.evidence + " decided)";
      case Decision::by_other_column:
        return mark + " (as in " + f.evidence + ")";
      default:
        return f.evidence.empty() ? "no decimal mark written" : "decimal mark undecided, read by the older rule";
    }
  }

  void describe() {
    auto& u = layout_.understood;
    if (!heading_) {
      u.push_back("No heading row: the columns were recognised by their values.");
      layout_.doubts.push_back("The file has no heading row: its columns were told by their values. Confirm them.");
    } else {
      // Row indexes start at zero, while the user counts from one.
      u.push_back("Headings in row " + std::to_string(indexes_[*heading_] + 1) +
                  (layout_.found_by_known_headings ? ", found by the known headings." : "."));
    }
    for (const LayoutColumn& c : layout_.columns) {
      std::string s = column_name(c) + ": " + std::string(role_name(c.role));
      if (c.date) {
        s += ", " + date_sentence(*c.date);
      }
      if (c.number) {
        s += ", " + number_sentence(*c.number);
      }
      u.push_back(s + ".");
    }
    // sign_from_ is set by the two rules that read the sign from a column, and their messages
    // below are the ones that use this text.
    const std::string from = sign_from_ ? "column " + column_letters(*sign_from_) : std::string();
    switch (layout_.sign) {
      case SignRule::as_written:
        u.push_back("Amounts are signed as written: negative is money out.");
        break;
      case SignRule::debit_credit:
        u.push_back(
            "Money out is read from the debit column and money in from the credit column, whatever sign "
            "the file gives either.");
        break;
      case SignRule::sign_column:
        u.push_back("The sign of each amount is given by " + from + ".");
        break;
      case SignRule::type_column:
        u.push_back("The sign of each amount is given by the movement type in " + from + " (debit or credit).");
        layout_.doubts.push_back("The sign of each amount was taken from the movement type in " + from +
                                 " (debit / credit). Confirm it.");
        break;
      case SignRule::inverted:
        u.push_back("Positive amounts are charges (money out): the file looks like a card export.");
        layout_.doubts.push_back("The file looks like a card export (" + inverted_why_ +
                                 "): its positive amounts were read as money out and its negative ones as money in. "
                                 "Confirm it.");
        break;
    }
  }

  // Hashes what decides how lines are read: the place, role, heading, date order and decimal mark
  // of each column, and the sign rule. Examples, doubts and values stay out, so two files of one
  // layout get one signature if the same orders and marks were settled. Changing the order of the
  // steps changes all signatures.
  void sign_layout() {
    std::uint64_t h = 14695981039346656037ULL;
    for (const LayoutColumn& c : layout_.columns) {
      h = fnv1a(h, std::to_string(c.column));
      h = fnv1a(h, role_name(c.role));
      h = fnv1a(h, fold(c.heading));
      // The enum's number enters the hash, so reordering DateOrder would change signatures; the
      // same goes for SignRule below.
      h = fnv1a(h, c.date ? std::to_string(static_cast<int>(c.date->order)) : "-");
      h = fnv1a(h, c.number ? std::string(1, c.number->decimal_mark == 0 ? '?' : c.number->decimal_mark) : "-");
    }
    h = fnv1a(h, std::to_string(static_cast<int>(layout_.sign)));
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    // Sixteen hex digits from the highest down, with leading zeros kept, so the length is fixed.
    for (int k = 15; k >= 0; --k) {
      s.push_back(kHex[(h >> (k * 4)) & 0xF]);
    }
    layout_.signature = s;
    if (heading_) {
      for (const RawCell& cell : rows_[*heading_]) {
        // Absent cells get an empty key so that the positions still match the columns; read_line
        // uses the keys to skip a heading row repeated further down.
        layout_.heading_keys.push_back(cell ? fold(*cell) : std::string());
      }
      while (!layout_.heading_keys.empty() && layout_.heading_keys.back().empty()) {
        layout_.heading_keys.pop_back();
      }
    }
  }

  // A refused layout carries no columns, so nobody can read lines by half a result. The layout is
  // moved out, which makes this the last step of an analysis.
  StatementLayout finish_refused() {
    layout_.columns.clear();
    return std::move(layout_);
  }

  const std::vector<std::vector<RawCell>>& rows_;
  const std::vector<std::uint32_t>& indexes_;
  const std::vector<Counts>& tail_;
  StatementLayout layout_;
  std::optional<std::size_t> heading_;  // position among the kept rows
  std::vector<Found> found_;
  std::vector<std::uint8_t> heading_langs_;
  bool card_ = false;
  std::string inverted_why_;
  std::optional<std::int64_t> sign_from_;
  // Views into rows_, not copies: cheap, but they hold just as long as the rows do.
  std::vector<std::span<const RawCell>> data_;
  std::vector<Counts> counts_;
};

}  // namespace

// To be called once, after the last row, as the kept rows are moved out. The local vectors outlive
// the Analysis that refers to them, and the returned layout owns its texts.
StatementLayout LayoutAnalyser::finish() {
  std::vector<std::vector<RawCell>> rows;
  std::vector<std::uint32_t> indexes;
  rows.reserve(kept_.size());
  for (KeptRow& k : kept_) {
    rows.push_back(std::move(k.cells));
    indexes.push_back(k.index);
  }
  kept_.clear();
  return Analysis(rows, indexes, tail_).run();
}

namespace {

bool is_zero(const Decimal& d) {
  return d.coefficient() == "0";
}

// Zero is returned as it is, so that no "-0" arises. The text comes from a valid Decimal, so it
// parses again once the sign is changed, and the result can be taken without a test.
Decimal negated(const Decimal& d) {
  if (is_zero(d)) {
    return d;
  }
  const std::string s = d.to_string();
  return *Decimal::parse(s[0] == '-' ? s.substr(1) : "-" + s);
}

Decimal magnitude(const Decimal& d) {
  return d.negative() ? negated(d) : d;
}

// Works from the stored keys, so it needs no access to the original heading row. Cells beyond the
// last key must fold to nothing, and at least two texts must agree.
bool repeats_headings(const StatementLayout& layout, std::span<const RawCell> cells) {
  if (layout.heading_keys.empty()) {
    return false;
  }
  std::size_t same = 0;
  const std::size_t n = std::max(layout.heading_keys.size(), cells.size());
  for (std::size_t c = 0; c < n; ++c) {
    const std::string key = c < cells.size() && cells[c] ? fold(*cells[c]) : std::string();
    const std::string& expected = c < layout.heading_keys.size() ? layout.heading_keys[c] : std::string();
    if (key != expected) {
      return false;
    }
    same += key.empty() ? 0 : 1;
  }
  return same >= 2;
}

// The texts of a line's description columns, each once: a part that another part holds (a payee
// repeated at the start of the purpose) is left out.
std::string joined(const std::vector<std::string_view>& parts) {
  // Parts are compared folded, so case, accents and punctuation do not matter, but are put out as
  // the file wrote them. A part of mere punctuation has an empty key and is dropped.
  std::vector<std::string> keys;
  for (std::string_view p : parts) {
    keys.push_back(fold(p));
  }
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (keys[i].empty()) {
      continue;
    }
    bool held = false;
    for (std::size_t j = 0; j < parts.size() && !held; ++j) {
      if (j == i || keys[j].size() < keys[i].size()) {
        continue;
      }
      const bool same = keys[j] == keys[i];
      // Of equal parts the first stays. Otherwise the blanks round both keys make the search match
      // whole words: "acme" is held by "acme invoice 12" but not by "acmeria". The longer part
      // survives in its own place, so the order of the columns is kept.
      held = same ? j < i : (" " + keys[j] + " ").find(" " + keys[i] + " ") != std::string::npos;
    }
    if (!held) {
      out += out.empty() ? "" : " \u00B7 ";
      out += parts[i];
    }
  }
  return out;
}

}  // namespace

// Turns one line into a movement under a given layout. A line to leave out comes back with `skip`
// and a note; a cell that cannot be read adds to `problems` and its value stays empty, so the
// caller must check both. It changes no shared state.
LineReading read_line(const StatementLayout& layout, std::span<const RawCell> cells) {
  LineReading out;
  if (blank_row(cells)) {
    out.skip = true;
    out.skip_note = "a blank line";
    return out;
  }
  if (repeats_headings(layout, cells)) {
    out.skip = true;
    out.skip_note = "the heading row repeated";
    return out;
  }
  // Narrower than in the analysis: a date counts just in a date column and in that column's order,
  // so a date inside another cell does not keep a total line.
  const auto dated = [&] {
    return std::any_of(layout.columns.begin(), layout.columns.end(), [&](const LayoutColumn& c) {
      return c.date && read_date_in(cell_text(cells, c.column), c.date->order);
    });
  };
  if (auto label = footer_label(cells, dated)) {
    out.skip = true;
    out.skip_note = "a total or balance line (" + in_quotes(*label) + ")";
    return out;
  }
  std::optional<Decimal> amount, debit, credit;
  std::string_view amount_currency;
  bool money_written = false;
  std::string_view sign_text;
  std::vector<std::string_view> reasons, comments;
  for (const LayoutColumn& c : layout.columns) {
    const std::string_view text = cell_text(cells, c.column);
    if (text.empty()) {
      continue;
    }
    if (c.date) {
      // The day number is a second choice, tried when the text is no date in the column's order;
      // the column's role is what makes that reading acceptable.
      auto d = read_date_in(text, c.date->order);
      if (!d) {
        d = serial_date(text);
      }
      if (!d) {
        // Parsed again just to word the problem: in a day-first column "03/25/2024" is a date in
        // the wrong order, while "pending" is none at all.
        const DateForms f = date_forms(text);
        out.problems.push_back(
            column_label(c) + ": " + in_quotes(text) +
            (f.day_first || f.month_first ? " is not a date in this column's order" : " is not a date"));
      }
      (c.role == Role::value_date ? out.value_date : out.booking_date) = d;
      continue;
    }
    if (c.number) {
      auto v = read_amount_in(text, c.number->decimal_mark);
      if (!v) {
        out.problems.push_back(column_label(c) + ": " + in_quotes(text) + " is not an amount");
      }
      // The balance is kept apart and does not count as money written, so a line that has a
      // balance and no amount is skipped below.
      if (c.role == Role::balance) {
        out.balance = std::move(v);
        continue;
      }
      // Set even if the amount could not be read: such a line has to come back with its problem
      // instead of passing as one without an amount.
      money_written = true;
      if (amount_currency.empty()) {
        // The first amount cell that shows a currency is used, and just as a fallback for an empty
        // currency column.
        amount_currency = currency_in_amount(text);
      }
      (c.role == Role::amount ? amount : c.role == Role::debit ? debit : credit) = std::move(v);
      continue;
    }
    switch (c.role) {
      case Role::reason:
        reasons.push_back(text);
        break;
      case Role::comments:
        comments.push_back(text);
        break;
      case Role::type:
        out.type = std::string(text);
        break;
      case Role::currency:
        out.currency = std::string(text);
        break;
      default:
        break;
    }
    // A type column is stored as the movement type above and, when the layout says so, also read
    // for its sign.
    if (c.role == Role::sign || (c.role == Role::type && layout.sign == SignRule::type_column)) {
      sign_text = text;
    }
  }
  out.reason = joined(reasons);
  out.comments = joined(comments);
  // The flag tells the caller that this is the text beside the digits, such as "$" or "EUR", and
  // not the value of a currency column.
  if (out.currency.empty() && !amount_currency.empty()) {
    out.currency = std::string(amount_currency);
    out.currency_from_amount = true;
  }
  if (!money_written) {
    out.skip = true;
    out.skip_note = "a line without an amount";
    return out;
  }
  switch (layout.sign) {
    case SignRule::as_written:
      out.amount = std::move(amount);
      break;
    case SignRule::inverted:
      if (amount) {
        out.amount = negated(*amount);
      }
      break;
    case SignRule::sign_column:
    case SignRule::type_column:
      if (amount) {
        // An empty sign cell also gives no direction. The amount is then kept as written and
        // reported, rather than dropped or guessed.
        const SignWord w = sign_word(sign_text);
        if (w == SignWord::none) {
          out.amount = std::move(amount);
          const LayoutColumn* from = layout.find(layout.sign == SignRule::sign_column ? Role::sign : Role::type);
          out.problems.push_back((from ? column_label(*from) : std::string("the sign column")) + ": " +
                                 in_quotes(sign_text) +
                                 " says neither money out nor money in; the amount was kept as "
                                 "written");
        } else {
          // The magnitude is taken first, so the word alone decides the sign and a minus in the
          // amount cannot turn it round twice.
          out.amount = w == SignWord::out ? negated(magnitude(*amount)) : magnitude(*amount);
        }
      }
      break;
    case SignRule::debit_credit: {
      // Many files write 0.00 in the column that does not apply, so a zero counts as absent when
      // the side is chosen.
      const bool out_money = debit && !is_zero(*debit);
      const bool in_money = credit && !is_zero(*credit);
      if (out_money && in_money) {
        try {
          // Both sides filled give one net movement: a credit of 100.00 and a debit of 30.00
          // become 70.00, the reverse becomes -70.00. Magnitudes are used because some files write
          // debits with a minus.
          const Money net = magnitude(*credit).to_money() - magnitude(*debit).to_money();
          out.amount = Decimal::parse(net.to_string());
        } catch (const MoneyRangeError&) {
          out.problems.push_back("the debit and the credit of the line are too large to add");
        }
      } else if (out_money) {
        out.amount = negated(magnitude(*debit));
      } else if (in_money) {
        out.amount = magnitude(*credit);
      } else {
        // Reached when neither side holds an amount other than zero: a written zero is kept as
        // zero, and if neither could be read the amount stays empty.
        out.amount = credit ? credit : debit;
      }
      break;
    }
  }
  return out;
}

}  // namespace fenra::bank_import
