#include "app/services/register/register_rows.hpp"

#include <charconv>
#include <cmath>

#include "app/services/register/register_parsers.hpp"
#include "app/util/text.hpp"

namespace fenra::register_import {

namespace {

// How much of a cell's text a message quotes: enough to find the cell, little enough that a
// page of notices fits the session cookie.
constexpr std::size_t kQuotedCharacters = 40;

std::string quoted_excerpt(std::string_view text) {
  return "'" + utf8_excerpt(text, kQuotedCharacters) + "'";
}

// The PDF number of a row: a decimal number (exponent allowed) cut toward zero to a whole number.
std::int64_t read_pdf_number(const Cell& cell) {
  // Beyond this the number no longer fits the column; a register never gets there.
  constexpr double kLimit = 9.0e18;
  if (cell.kind() == CellKind::number) {
    const double v = cell.number();
    if (!std::isfinite(v) || std::fabs(v) >= kLimit) {
      throw RowError("PDF number out of range: " + cell.to_text());
    }
    return static_cast<std::int64_t>(std::trunc(v));
  }
  const std::string text = cell.to_text();
  const auto decimal = Decimal::parse(trim_view(text));
  if (!decimal) {
    throw RowError("PDF number is not a number: " + quoted_excerpt(text));
  }
  const std::string& digits = decimal->coefficient();
  std::string whole;
  if (decimal->exponent() >= 0) {
    if (digits != "0" && static_cast<std::int64_t>(digits.size()) + decimal->exponent() > 18) {
      throw RowError("PDF number out of range: " + quoted_excerpt(text));
    }
    whole = digits;
    if (digits != "0") {
      whole.append(static_cast<std::size_t>(decimal->exponent()), '0');
    }
  } else {
    const std::int64_t keep = static_cast<std::int64_t>(digits.size()) + decimal->exponent();
    if (keep > 18) {
      throw RowError("PDF number out of range: " + quoted_excerpt(text));
    }
    whole = keep > 0 ? digits.substr(0, static_cast<std::size_t>(keep)) : "0";
  }
  std::int64_t n = 0;
  std::from_chars(whole.data(), whole.data() + whole.size(), n);
  return decimal->negative() ? -n : n;
}

BoundValue text_value(std::string& texts, std::string_view text) {
  BoundValue v{BoundValue::Type::text, static_cast<std::uint32_t>(text.size()),
               static_cast<std::int64_t>(texts.size())};
  texts.append(text);
  return v;
}

// Reads one cell as the column's stored value; a text goes to the end of `texts`.
BoundValue read_field(const RegisterColumn& column, const Cell& cell, bool& unreadable, std::string& texts) {
  unreadable = false;
  Unread why = Unread::empty;
  switch (column.kind) {
    case RegisterKind::date: {
      const auto d = parse_date(cell, why);
      unreadable = why == Unread::unreadable;
      return d ? text_value(texts, d->iso()) : BoundValue{};
    }
    case RegisterKind::amount: {
      const auto a = parse_amount(cell, why);
      unreadable = why == Unread::unreadable;
      if (!a) {
        return BoundValue{};
      }
      try {
        return BoundValue{BoundValue::Type::integer, 0, a->to_money().cents()};
      } catch (const MoneyRangeError& e) {
        throw RowError(std::string(column.heading) + ": " + e.what());
      }
    }
    case RegisterKind::text:
    case RegisterKind::key:
      break;
  }
  if (cell.is_missing()) {
    return BoundValue{};
  }
  std::string other;
  if (cell.kind() != CellKind::text) {
    other = cell.to_text();
  }
  const std::string_view trimmed = trim_view(cell.kind() == CellKind::text ? cell.text() : other);
  // A character takes at least one byte, so only a long text needs counting.
  if (trimmed.size() > kMaxCellCharacters && utf8_length(trimmed) > kMaxCellCharacters) {
    throw RowError(std::string(column.heading) + ": text longer than " + std::to_string(kMaxCellCharacters) +
                   " characters");
  }
  // Whatever reader delivered the cell, only characters are stored: bytes that are none would
  // break every later export and page that shows them.
  if (is_valid_utf8(trimmed)) {
    return text_value(texts, trimmed);
  }
  return text_value(texts, to_valid_utf8(trimmed));
}

}  // namespace

RowParser::RowParser() : columns_(register_columns()), sheet_column_(columns_.size(), -1) {
  if (columns_.size() != kRegisterColumnCount) {
    throw std::logic_error("the register's columns and the import's row disagree");
  }
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (columns_[i].kind == RegisterKind::key) {
      key_index_ = i;
    }
  }
}

bool RowParser::parse(std::uint32_t row_index, std::span<const Cell> cells, ParsedRow& out, std::string& texts) {
  if (!heading_row_) {
    heading_row_ = row_index;
    for (std::size_t c = 0; c < cells.size(); ++c) {
      if (cells[c].kind() != CellKind::text) {
        continue;
      }
      for (std::size_t i = 0; i < columns_.size(); ++i) {
        // The first of two equal headings is the one read.
        if (sheet_column_[i] < 0 && cells[c].text() == columns_[i].heading) {
          sheet_column_[i] = static_cast<int>(c);
        }
      }
    }
    return false;
  }
  out.row_number = static_cast<std::int64_t>(row_index - *heading_row_ - 1) + 2;
  auto cell_of = [&](std::size_t column) -> const Cell& {
    const int c = sheet_column_[column];
    return c >= 0 && static_cast<std::size_t>(c) < cells.size() ? cells[static_cast<std::size_t>(c)] : missing_;
  };
  const Cell& key = cell_of(key_index_);
  if (key.is_missing() || (key.kind() == CellKind::text && trim_view(key.text()).empty())) {
    out.kind = ParsedRow::Kind::skipped;
    return true;
  }
  const std::size_t texts_before = texts.size();
  try {
    out.pdf_number = read_pdf_number(key);
    out.values = RowValues{};
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      if (i == key_index_) {
        continue;
      }
      bool unreadable = false;
      out.values[i] = read_field(columns_[i], cell_of(i), unreadable, texts);
      if (unreadable) {
        out.unreadable.push_back({i, utf8_excerpt(cell_of(i).to_text(), kQuotedCharacters)});
      }
    }
    out.kind = ParsedRow::Kind::data;
  } catch (const std::exception& e) {
    out.kind = ParsedRow::Kind::failed;
    out.values = RowValues{};
    texts.resize(texts_before);
    out.unreadable.clear();
    out.error = e.what();
  }
  return true;
}

}  // namespace fenra::register_import
