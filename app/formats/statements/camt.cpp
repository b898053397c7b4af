// CAMT messages, streamed: each file is inflated or read a chunk at a time straight into expat,
// and an entry is handed on as soon as its closing tag is seen, so a year of statements costs no
// more memory than one entry. Names are compared without their namespace or prefix: the versions
// (camt.053.001.02 to .13 and on) share the element names this reader needs.
#include "app/formats/statements/camt.hpp"

#include <expat.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "app/formats/encoding.hpp"
#include "app/formats/statements/statement_lines.hpp"
#include "app/util/text.hpp"

namespace fenra {

namespace {

constexpr std::size_t kChunk = std::size_t{64} * 1024;
constexpr std::size_t kHeadBytes = std::size_t{64} * 1024;
// A statement of a busy account for a year is a few MiB; more is no statement, or a zip bomb.
constexpr std::uint64_t kMaxDocumentBytes = 64ULL << 20;
constexpr std::uint64_t kMaxZipBytes = 256ULL << 20;
constexpr std::size_t kMaxMembers = 1000;
// Messages are a dozen levels deep; the parser keeps every open element.
constexpr std::size_t kMaxDepth = 256;
// The longest field of the schema is 500 characters (a remittance line is 140).
constexpr std::size_t kMaxFieldBytes = 4096;
constexpr std::size_t kMaxReasonChars = 1000;
std::string_view local_name(const XML_Char* name) {
  std::string_view n(name);
  const auto colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

const XML_Char* attribute(const XML_Char** attrs, std::string_view name) {
  for (; attrs && attrs[0]; attrs += 2) {
    if (local_name(attrs[0]) == name) {
      return attrs[1];
    }
  }
  return nullptr;
}

bool ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}

std::string plural(std::int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// ---------------------------------------------------------------------------------------------
// Recognition

// The head as UTF-8 text: a message may come in UTF-16, with or without its byte order mark.
std::string head_text(std::string_view head) {
  if (head.size() >= 2) {
    const auto b0 = static_cast<unsigned char>(head[0]);
    const auto b1 = static_cast<unsigned char>(head[1]);
    if (b0 == 0xFF && b1 == 0xFE) return utf16_to_utf8(head.substr(2), true);
    if (b0 == 0xFE && b1 == 0xFF) return utf16_to_utf8(head.substr(2), false);
    if (b0 == '<' && b1 == 0) return utf16_to_utf8(head, true);
    if (b0 == 0 && b1 == '<') return utf16_to_utf8(head, false);
  }
  if (head.starts_with("\xEF\xBB\xBF")) head.remove_prefix(3);
  return std::string(head);
}

// Whether `name` stands in the text as an element's name, with or without a prefix.
bool has_element(std::string_view text, std::string_view name) {
  for (auto at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
    const std::size_t end = at + name.size();
    if (end < text.size() && !ascii_space(text[end]) && text[end] != '>' && text[end] != '/') continue;
    std::size_t start = at;
    if (start > 0 && text[start - 1] == ':') {
      // A prefix is a few letters; the bound keeps a head of one long name from costing its square.
      const std::size_t limit = start > 65 ? start - 65 : 0;
      --start;
      while (start > limit && name_char(text[start - 1])) --start;
    }
    if (start > 0 && text[start - 1] == '<') return true;
  }
  return false;
}

bool has_camt_namespace(std::string_view text) {
  constexpr std::string_view kUrn = "urn:iso:std:iso:20022:tech:xsd:camt.05";
  for (auto at = text.find(kUrn); at != std::string_view::npos; at = text.find(kUrn, at + 1)) {
    const std::size_t kind = at + kUrn.size();
    if (kind < text.size() && (text[kind] == '2' || text[kind] == '3' || text[kind] == '4')) return true;
  }
  return false;
}

// Past the declaration, processing instructions, comments and a document type: where the root
// element starts, or npos when the text is no XML.
std::size_t root_start(std::string_view text) {
  std::size_t at = 0;
  for (;;) {
    while (at < text.size() && ascii_space(text[at])) ++at;
    const std::string_view rest = text.substr(at);
    std::size_t end = std::string_view::npos;
    if (rest.starts_with("<?")) {
      end = rest.find("?>");
      if (end != std::string_view::npos) end += 2;
    } else if (rest.starts_with("<!--")) {
      end = rest.find("-->");
      if (end != std::string_view::npos) end += 3;
    } else if (rest.starts_with("<!DOCTYPE")) {
      // Recognised so that reading can refuse it by name rather than call the file unknown.
      const auto close = rest.find('>');
      const auto bracket = rest.substr(0, close).find('[');
      end = bracket != std::string_view::npos ? rest.find("]>", bracket) : close;
      if (end != std::string_view::npos) end += rest[end] == ']' ? 2 : 1;
    } else if (rest.starts_with("<") && rest.size() > 1 && name_char(rest[1])) {
      return at;
    } else {
      return std::string_view::npos;
    }
    if (end == std::string_view::npos) return std::string_view::npos;
    at += end;
  }
}

// ---------------------------------------------------------------------------------------------
// Bytes in

// A file on disk or a zip member being inflated, read front to back.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Bytes placed in `buffer` (0 at the end), or -1 when reading failed.
  virtual std::int64_t read(char* buffer, std::size_t size) = 0;
};

class FileSource : public ByteSource {
 public:
  explicit FileSource(const std::filesystem::path& path) : in_(path, std::ios::binary) {}
  bool is_open() const { return in_.is_open(); }
  std::int64_t read(char* buffer, std::size_t size) override {
    in_.read(buffer, static_cast<std::streamsize>(size));
    if (in_.bad()) return -1;
    return static_cast<std::int64_t>(in_.gcount());
  }

 private:
  std::ifstream in_;
};

struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipDiscard>;

class ZipMemberSource : public ByteSource {
 public:
  explicit ZipMemberSource(zip_file_t* file) : file_(file) {}
  std::int64_t read(char* buffer, std::size_t size) override {
    const zip_int64_t n = zip_fread(file_.get(), buffer, size);
    return n < 0 ? -1 : static_cast<std::int64_t>(n);
  }

 private:
  std::unique_ptr<zip_file_t, ZipFileClose> file_;
};

bool is_zip(std::string_view head) {
  return head.starts_with(std::string_view("PK\x03\x04", 4));
}

std::string read_head(const std::filesystem::path& path, std::size_t bytes) {
  std::ifstream in(path, std::ios::binary);
  std::string head(bytes, '\0');
  in.read(head.data(), static_cast<std::streamsize>(bytes));
  head.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return head;
}

ZipHandle open_zip(const std::filesystem::path& path) {
  int error = 0;
  return ZipHandle(zip_open(path.c_str(), ZIP_RDONLY, &error));
}

// The encoding the XML declaration names, lower-cased; empty when it names none.
std::string declared_encoding(std::string_view head) {
  if (!head.starts_with("<?xml")) return {};
  const auto close = head.find("?>");
  const std::string_view decl = head.substr(0, close);
  const auto key = decl.find("encoding");
  if (key == std::string_view::npos) return {};
  auto at = decl.find_first_of("\"'", key);
  if (at == std::string_view::npos) return {};
  const auto end = decl.find(decl[at], at + 1);
  if (end == std::string_view::npos) return {};
  std::string name(decl.substr(at + 1, end - at - 1));
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

// Expat knows UTF-8, UTF-16, ISO-8859-1 and US-ASCII; other single-byte encodings (the
// Windows code pages, ISO-8859-15) are mapped byte by byte through the program's own decoders.
int XMLCALL on_unknown_encoding(void*, const XML_Char* name, XML_Encoding* info) {
  int undefined_high = 0;
  for (int b = 0; b < 256; ++b) {
    std::string utf8;
    if (!charset_to_utf8(std::string(1, static_cast<char>(b)), name, utf8)) return XML_STATUS_ERROR;
    const CodePoints points = to_code_points(utf8);
    if (points.size() != 1) return XML_STATUS_ERROR;
    if (b < 0x80 && points[0] != static_cast<char32_t>(b)) return XML_STATUS_ERROR;  // markup must stay ASCII
    if (points[0] == 0xFFFD) ++undefined_high;
    info->map[b] = static_cast<int>(points[0]);
  }
  // A few bytes are undefined in any code page; most of the upper half undefined on its own is an
  // encoding of several bytes per character, which a byte map would garble.
  if (undefined_high > 32) return XML_STATUS_ERROR;
  info->data = nullptr;
  info->convert = nullptr;
  info->release = nullptr;
  return XML_STATUS_OK;
}

// ---------------------------------------------------------------------------------------------
// The message

// The element names the reader acts on. Stmt, Rpt and Ntfctn are a statement only below a
// message element, Ntry an entry only below a statement, TxDtls a transaction only below an entry's
// details: elsewhere the same names mean other things.
enum class Tag : std::uint8_t {
  other,
  message,
  statement,
  entry,
  tx,
  Id,
  Acct,
  IBAN,
  Othr,
  Ccy,
  Amt,
  CdtDbtInd,
  RvslInd,
  Sts,
  Cd,
  Prtry,
  BookgDt,
  ValDt,
  Dt,
  DtTm,
  BkTxCd,
  Domn,
  Fmly,
  SubFmlyCd,
  AddtlNtryInf,
  NtryDtls,
  RmtInf,
  Ustrd,
  Strd,
  CdtrRefInf,
  Ref,
  RltdPties,
  Cdtr,
  Dbtr,
  Pty,
  Nm,
  AddtlTxInf,
  Stmt,  // the three statement names before their place is known
  Ntry,
  TxDtls,
};

Tag tag_of(std::string_view name) {
  static const std::map<std::string_view, Tag> kTags = {
      {"BkToCstmrStmt", Tag::message},
      {"BkToCstmrAcctRpt", Tag::message},
      {"BkToCstmrDbtCdtNtfctn", Tag::message},
      {"Stmt", Tag::Stmt},
      {"Rpt", Tag::Stmt},
      {"Ntfctn", Tag::Stmt},
      {"Ntry", Tag::Ntry},
      {"TxDtls", Tag::TxDtls},
      {"Id", Tag::Id},
      {"Acct", Tag::Acct},
      {"IBAN", Tag::IBAN},
      {"Othr", Tag::Othr},
      {"Ccy", Tag::Ccy},
      {"Amt", Tag::Amt},
      {"CdtDbtInd", Tag::CdtDbtInd},
      {"RvslInd", Tag::RvslInd},
      {"Sts", Tag::Sts},
      {"Cd", Tag::Cd},
      {"Prtry", Tag::Prtry},
      {"BookgDt", Tag::BookgDt},
      {"ValDt", Tag::ValDt},
      {"Dt", Tag::Dt},
      {"DtTm", Tag::DtTm},
      {"BkTxCd", Tag::BkTxCd},
      {"Domn", Tag::Domn},
      {"Fmly", Tag::Fmly},
      {"SubFmlyCd", Tag::SubFmlyCd},
      {"AddtlNtryInf", Tag::AddtlNtryInf},
      {"NtryDtls", Tag::NtryDtls},
      {"RmtInf", Tag::RmtInf},
      {"Ustrd", Tag::Ustrd},
      {"Strd", Tag::Strd},
      {"CdtrRefInf", Tag::CdtrRefInf},
      {"Ref", Tag::Ref},
      {"RltdPties", Tag::RltdPties},
      {"Cdtr", Tag::Cdtr},
      {"Dbtr", Tag::Dbtr},
      {"Pty", Tag::Pty},
      {"Nm", Tag::Nm},
      {"AddtlTxInf", Tag::AddtlTxInf},
  };
  const auto it = kTags.find(name);
  return it == kTags.end() ? Tag::other : it->second;
}

// The texts the reader keeps, each named by where it stands.
enum class Field : std::uint8_t {
  none,
  statement_id,
  account_iban,
  account_other,
  account_currency,
  amount,
  credit_debit,
  reversal,
  status,
  booking_date,
  value_date,
  domain,
  family,
  sub_family,
  proprietary_code,
  entry_info,
  unstructured,
  creditor_reference,
  creditor_name,
  debtor_name,
  tx_info,
};

// Where the reading of one upload stands: entries are numbered across the files of a zip, and the
// notes sum up all of them.
struct Reading {
  explicit Reading(const StatementEntrySink& s) : sink(s) {}
  const StatementEntrySink& sink;
  StatementReadResult result;
  std::int64_t entries_seen = 0;
  bool stopped = false;  // the sink asked for no more
  std::int64_t statements = 0;
  std::set<std::string> accounts;
  std::int64_t empty_statements = 0;
  std::string first_empty_statement;
  std::map<std::string, std::int64_t> not_booked;  // entries left out, by their status
  std::int64_t reversals = 0;
};

// One transaction of an entry, until its closing tag: which name is the counterparty depends on
// the entry's direction.
struct Transaction {
  std::string creditor;
  std::string debtor;
  std::vector<std::string> remittance;
  std::string info;
};

struct Entry {
  std::string amount;
  std::string currency;
  std::string credit_debit;
  std::string reversal;
  std::string status;
  std::string booking_date;
  std::string value_date;
  std::string domain, family, sub_family, proprietary_code;
  std::string info;
  // The reason as it grows from the transactions; bounded while it grows, so a batch of ten
  // thousand transfers costs no more than a few.
  std::string reason;
  std::unordered_set<std::string> reason_parts;
};

// The day of an ISODate ("2024-01-31", which the schema lets carry a zone) or of an ISODateTime
// ("2024-01-31T10:00:00+01:00"): the day as the bank wrote it.
std::optional<Date> camt_date(std::string_view text, bool with_time) {
  if (text.size() < 10) return std::nullopt;
  const std::string_view rest = text.substr(10);
  if (with_time ? !rest.starts_with('T')
                : !(rest.empty() || rest == "Z" ||
                    (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':'))) {
    return std::nullopt;
  }
  return Date::from_iso(text.substr(0, 10));
}

// A plain decimal of the schema: digits with at most one point, no sign.
bool plain_amount(std::string_view text) {
  if (text.empty() || text.size() > 40) return false;
  bool point = false;
  bool digits = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  return digits;
}

class Document {
 public:
  // `where` prefixes what is said of an entry ("" for a file of its own, the member's name in a zip).
  Document(Reading& reading, std::string where, const char* encoding)
      : reading_(reading), where_(std::move(where)), parser_(XML_ParserCreate(encoding)) {
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &Document::on_start, &Document::on_end);
    XML_SetCharacterDataHandler(parser_, &Document::on_text);
    XML_SetStartDoctypeDeclHandler(parser_, &Document::on_doctype);
    XML_SetEntityDeclHandler(parser_, &Document::on_entity);
    XML_SetUnknownEncodingHandler(parser_, &on_unknown_encoding, nullptr);
    path_.reserve(kMaxDepth + 1);
  }
  ~Document() { XML_ParserFree(parser_); }
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  XML_Parser parser() { return parser_; }
  bool has_message() const { return has_message_; }
  bool doctype() const { return doctype_; }
  bool too_deep() const { return too_deep_; }
  void rethrow_pending() {
    if (pending_) std::rethrow_exception(pending_);
  }

 private:
  template <class F>
  static void guarded(void* self, F&& f) {
    auto* doc = static_cast<Document*>(self);
    // Exceptions (from the sink, or bad_alloc) must not unwind through expat's C frames.
    try {
      f(doc);
    } catch (...) {
      doc->pending_ = std::current_exception();
      XML_StopParser(doc->parser_, XML_FALSE);
    }
  }
  static void XMLCALL on_start(void* self, const XML_Char* name, const XML_Char** attrs) {
    guarded(self, [&](Document* d) { d->start(local_name(name), attrs); });
  }
  static void XMLCALL on_end(void* self, const XML_Char*) {
    guarded(self, [&](Document* d) { d->end(); });
  }
  static void XMLCALL on_text(void* self, const XML_Char* s, int len) {
    auto* d = static_cast<Document*>(self);
    if (d->field_ != Field::none && d->text_.size() < kMaxFieldBytes) {
      d->text_.append(s, std::min(static_cast<std::size_t>(len), kMaxFieldBytes - d->text_.size()));
    }
  }
  // No bank's message declares a document type; one here can only be an entity-expansion attack.
  static void XMLCALL on_doctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    auto* d = static_cast<Document*>(self);
    d->doctype_ = true;
    XML_StopParser(d->parser_, XML_FALSE);
  }
  static void XMLCALL on_entity(void* self, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                const XML_Char*, const XML_Char*, const XML_Char*) {
    on_doctype(self, nullptr, nullptr, nullptr, 0);
  }

  Tag parent(std::size_t up = 1) const { return path_.size() >= up ? path_[path_.size() - up] : Tag::other; }

  // Whether the open elements end with these, innermost last.
  bool at(std::initializer_list<Tag> tail) const {
    if (path_.size() < tail.size()) return false;
    return std::equal(tail.begin(), tail.end(), path_.end() - static_cast<std::ptrdiff_t>(tail.size()));
  }

  void start(std::string_view name, const XML_Char** attrs) {
    if (path_.size() >= kMaxDepth) {
      too_deep_ = true;
      XML_StopParser(parser_, XML_FALSE);
      return;
    }
    Tag tag = tag_of(name);
    if (tag == Tag::Stmt) tag = parent() == Tag::message ? Tag::statement : Tag::other;
    if (tag == Tag::Ntry) tag = parent() == Tag::statement ? Tag::entry : Tag::other;
    if (tag == Tag::TxDtls) tag = parent() == Tag::NtryDtls && parent(2) == Tag::entry ? Tag::tx : Tag::other;
    path_.push_back(tag);
    text_.clear();
    field_ = field_here();
    switch (tag) {
      case Tag::message:
        has_message_ = true;
        break;
      case Tag::statement:
        begin_statement();
        break;
      case Tag::entry:
        entry_ = Entry{};
        ++reading_.entries_seen;
        ++statement_entries_;
        break;
      case Tag::tx:
        tx_ = Transaction{};
        break;
      default:
        break;
    }
    if (field_ == Field::amount) {
      if (const XML_Char* ccy = attribute(attrs, "Ccy")) entry_.currency = trim(ccy);
    }
  }

  Field field_here() const {
    using enum Tag;
    if (path_.size() < 2) return Field::none;
    if (at({statement, Id})) return Field::statement_id;
    if (at({statement, Acct, Id, IBAN})) return Field::account_iban;
    if (at({statement, Acct, Id, Othr, Id})) return Field::account_other;
    if (at({statement, Acct, Ccy})) return Field::account_currency;
    if (at({entry, Amt})) return Field::amount;
    if (at({entry, CdtDbtInd})) return Field::credit_debit;
    if (at({entry, RvslInd})) return Field::reversal;
    if (at({entry, Sts}) || at({entry, Sts, Cd}) || at({entry, Sts, Prtry})) return Field::status;
    if (at({entry, BookgDt, Dt}) || at({entry, BookgDt, DtTm})) return Field::booking_date;
    if (at({entry, ValDt, Dt}) || at({entry, ValDt, DtTm})) return Field::value_date;
    if (at({entry, BkTxCd, Domn, Cd})) return Field::domain;
    if (at({entry, BkTxCd, Domn, Fmly, Cd})) return Field::family;
    if (at({entry, BkTxCd, Domn, Fmly, SubFmlyCd})) return Field::sub_family;
    if (at({entry, BkTxCd, Prtry, Cd})) return Field::proprietary_code;
    if (at({entry, AddtlNtryInf})) return Field::entry_info;
    if (at({tx, RmtInf, Ustrd})) return Field::unstructured;
    if (at({tx, RmtInf, Strd, CdtrRefInf, Ref})) return Field::creditor_reference;
    if (at({tx, RltdPties, Cdtr, Nm}) || at({tx, RltdPties, Cdtr, Pty, Nm})) return Field::creditor_name;
    if (at({tx, RltdPties, Dbtr, Nm}) || at({tx, RltdPties, Dbtr, Pty, Nm})) return Field::debtor_name;
    if (at({tx, AddtlTxInf})) return Field::tx_info;
    return Field::none;
  }

  void end() {
    // A stopped parser may still report the end of the element it stopped in.
    if (path_.empty() || reading_.stopped) return;
    if (field_ != Field::none) {
      // The bound may have fallen inside a character: its first bytes alone are no text.
      if (text_.size() >= kMaxFieldBytes) text_.resize(text_.size() - utf8_incomplete_tail(text_));
      keep(trim(text_));
    }
    field_ = Field::none;
    text_.clear();
    const Tag tag = path_.back();
    path_.pop_back();
    if (tag == Tag::tx) {
      end_transaction();
    } else if (tag == Tag::entry) {
      end_entry();
    } else if (tag == Tag::statement) {
      end_statement();
    }
  }

  void keep(std::string value) {
    switch (field_) {
      case Field::statement_id:
        statement_id_ = std::move(value);
        break;
      case Field::account_iban:
      case Field::account_other:
        if (account_.empty()) account_ = std::move(value);
        break;
      case Field::account_currency:
        account_currency_ = std::move(value);
        break;
      case Field::amount:
        entry_.amount = std::move(value);
        break;
      case Field::credit_debit:
        entry_.credit_debit = std::move(value);
        break;
      case Field::reversal:
        entry_.reversal = std::move(value);
        break;
      case Field::status:
        // The first versions write the code as the element's text, later ones in a child.
        if (!value.empty()) entry_.status = std::move(value);
        break;
      case Field::booking_date:
        entry_.booking_date = std::move(value);
        break;
      case Field::value_date:
        entry_.value_date = std::move(value);
        break;
      case Field::domain:
        entry_.domain = std::move(value);
        break;
      case Field::family:
        entry_.family = std::move(value);
        break;
      case Field::sub_family:
        entry_.sub_family = std::move(value);
        break;
      case Field::proprietary_code:
        entry_.proprietary_code = std::move(value);
        break;
      case Field::entry_info:
        entry_.info = std::move(value);
        break;
      case Field::unstructured:
      case Field::creditor_reference:
        if (tx_.remittance.size() < 32) tx_.remittance.push_back(std::move(value));
        break;
      case Field::creditor_name:
        tx_.creditor = std::move(value);
        break;
      case Field::debtor_name:
        tx_.debtor = std::move(value);
        break;
      case Field::tx_info:
        tx_.info = std::move(value);
        break;
      case Field::none:
        break;
    }
  }

  void begin_statement() {
    statement_id_.clear();
    account_.clear();
    account_currency_.clear();
    statement_entries_ = 0;
    ++reading_.statements;
  }

  void end_statement() {
    if (!account_.empty() && reading_.accounts.size() < kMaxMembers) reading_.accounts.insert(account_);
    if (statement_entries_ == 0) {
      if (reading_.empty_statements++ == 0) reading_.first_empty_statement = statement_id_;
    }
  }

  bool is_debit() const { return entry_.credit_debit == "DBIT"; }
  bool is_reversal() const { return entry_.reversal == "true" || entry_.reversal == "1"; }

  void add_reason(std::string_view part) {
    // Enough to fill the reason several times over, whatever the characters' widths.
    if (part.empty() || entry_.reason.size() > kMaxReasonChars * 4) return;
    if (!entry_.reason_parts.emplace(part).second) return;
    if (!entry_.reason.empty()) entry_.reason += " · ";
    entry_.reason += part;
  }

  void end_transaction() {
    // The other party is the creditor of money that went out and the debtor of money that came in;
    // a reversal undoes a transfer of the other direction. Banks do not all fill the party the
    // standard expects, so the other name stands in for a missing one.
    const bool paid_out = is_debit() != is_reversal();
    const std::string& counterparty = paid_out ? tx_.creditor : tx_.debtor;
    add_reason(!counterparty.empty() ? counterparty : (paid_out ? tx_.debtor : tx_.creditor));
    for (const auto& text : tx_.remittance) add_reason(text);
    add_reason(tx_.info);
  }

  std::string entry_label() const {
    std::string label = "Entry " + std::to_string(reading_.entries_seen);
    if (!where_.empty()) label += " (" + where_ + ")";
    return label;
  }

  void not_read(const std::string& why) {
    add_problem(reading_.result, entry_label() + ": " + why + "; the movement was not read.");
  }

  std::optional<Date> entry_date(const std::string& text, const char* what, bool& unreadable) {
    if (text.empty()) return std::nullopt;
    auto date = camt_date(text, text.size() > 10 && text[10] == 'T');
    if (!date) {
      not_read("the " + std::string(what) + " \"" + utf8_excerpt(text, 40) + "\" is not a date");
      unreadable = true;
    }
    return date;
  }

  void end_entry() {
    // Only booked entries move the balance; a report or notification may also list entries that
    // are pending or merely announced.
    if (!entry_.status.empty() && entry_.status != "BOOK") {
      auto& by_status = reading_.not_booked;
      const std::string status = utf8_excerpt(entry_.status, 12);
      if (by_status.count(status) || by_status.size() < 8) {
        ++by_status[status];
      } else {
        ++by_status["other"];
      }
      return;
    }
    if (entry_.amount.empty()) return not_read("the entry has no amount");
    if (!plain_amount(entry_.amount)) {
      return not_read("the amount \"" + utf8_excerpt(entry_.amount, 40) + "\" is not a number");
    }
    if (entry_.credit_debit.empty()) {
      return not_read("the entry does not say whether it is CRDT (money in) or DBIT (money out)");
    }
    if (entry_.credit_debit != "CRDT" && entry_.credit_debit != "DBIT") {
      return not_read("the entry says \"" + utf8_excerpt(entry_.credit_debit, 20) +
                      "\" where CRDT (money in) or DBIT (money out) belongs");
    }
    bool unreadable = false;
    auto booking = entry_date(entry_.booking_date, "booking date", unreadable);
    if (unreadable) return;
    auto value = entry_date(entry_.value_date, "value date", unreadable);
    if (unreadable) return;
    if (!booking && !value) return not_read("the entry has no date");

    StatementEntry out;
    out.booking_date = booking ? booking : value;
    out.value_date = value ? value : booking;
    // The indicator of a reversal states the direction of the reversing booking itself (a debit
    // returned is booked CRDT, a credit taken back DBIT), so the sign follows it as for any entry.
    std::optional<Decimal> amount = Decimal::parse(entry_.amount);
    if (amount && is_debit() && amount->coefficient() != "0") amount = Decimal::parse("-" + entry_.amount);
    if (!amount) return not_read("the amount \"" + utf8_excerpt(entry_.amount, 40) + "\" is not a number");
    out.amount = *amount;
    out.currency = !entry_.currency.empty() ? entry_.currency : account_currency_;
    if (!entry_.domain.empty()) {
      out.movement_type = entry_.domain;
      if (!entry_.family.empty()) out.movement_type += "/" + entry_.family;
      if (!entry_.sub_family.empty()) out.movement_type += "/" + entry_.sub_family;
    } else {
      out.movement_type = entry_.proprietary_code;
    }
    std::string reason;
    if (is_reversal()) {
      ++reading_.reversals;
      reason = "Reversal";
    }
    add_reason(entry_.info);
    if (!entry_.reason.empty()) {
      if (!reason.empty()) reason += " · ";
      reason += entry_.reason;
    }
    out.reason = utf8_excerpt(reason, kMaxReasonChars - 1);  // and the ellipsis
    out.account = account_;
    out.statement_id = statement_id_;
    out.source_row = reading_.entries_seen;
    ++reading_.result.entries;
    if (!reading_.sink(out)) {
      reading_.stopped = true;
      XML_StopParser(parser_, XML_FALSE);
    }
  }

  Reading& reading_;
  std::string where_;
  XML_Parser parser_;
  std::exception_ptr pending_;
  std::vector<Tag> path_;
  Field field_ = Field::none;
  std::string text_;
  bool has_message_ = false;
  bool doctype_ = false;
  bool too_deep_ = false;
  std::string statement_id_;
  std::string account_;
  std::string account_currency_;
  std::int64_t statement_entries_ = 0;
  Entry entry_;
  Transaction tx_;
};

// ---------------------------------------------------------------------------------------------
// One XML message, from whichever source

// What a first reading of the bytes tells: the head, and whether the whole is valid UTF-8.
struct Survey {
  std::string head;
  bool wanted = true;  // false when the head showed no message: the rest was not read
  bool valid_utf8 = true;
};

class DocumentReader {
 public:
  // `subject` names the file in a failure ("The file", "The file b.xml in the zip").
  DocumentReader(Reading& reading, std::string subject, std::string where, std::uint64_t* zip_total)
      : reading_(reading), subject_(std::move(subject)), where_(std::move(where)), zip_total_(zip_total) {}

  // The first pass: the size bound (whatever the sizes declared) and the encoding. Nothing when the
  // bytes fail it, with the failure set.
  // With `wanted`, a head it refuses ends the reading there.
  std::optional<Survey> survey(ByteSource& source, bool (*wanted)(std::string_view) = nullptr) {
    Survey s;
    bool judged = wanted == nullptr;
    std::string buffer(kChunk, '\0');
    std::string carry;
    std::uint64_t bytes = 0;
    for (;;) {
      const std::int64_t n = source.read(buffer.data(), buffer.size());
      if (n < 0) return fail(subject_ + " cannot be read to its end (damaged)" + "; nothing was read.");
      const std::string_view got(buffer.data(), static_cast<std::size_t>(n));
      if (s.head.size() < kHeadBytes) s.head.append(got.substr(0, kHeadBytes - s.head.size()));
      if (!judged && (s.head.size() >= kHeadBytes || n == 0)) {
        judged = true;
        if (!wanted(s.head)) {
          s.wanted = false;
          return s;
        }
      }
      if (!too_large(bytes += got.size(), got.size())) return std::nullopt;
      if (n == 0) break;
      if (s.valid_utf8) {
        std::string piece = carry + std::string(got);
        const std::size_t keep = utf8_incomplete_tail(piece);
        carry = piece.substr(piece.size() - keep);
        piece.resize(piece.size() - keep);
        s.valid_utf8 = is_valid_utf8(piece);
      }
    }
    if (!carry.empty()) s.valid_utf8 = false;
    return s;
  }

  // The second pass: the message itself.
  void parse(ByteSource& source, const Survey& survey) {
    // Text that says it is UTF-8 (or says nothing, which means the same) but is not, comes from a
    // program that wrote its code page without saying so: on Western European systems, Windows-1252.
    const std::string text = head_text(survey.head);
    const bool bom = survey.head.starts_with("\xEF\xBB\xBF");
    const bool utf16 = !bom && text != survey.head;
    const std::string declared = declared_encoding(text);
    const bool as_1252 =
        !utf16 && !survey.valid_utf8 && (declared.empty() || declared == "utf-8" || declared == "utf8");
    if (as_1252) {
      add_note(reading_.result, subject_ + " is not valid UTF-8 as it should be; it was read as Windows-1252.");
    }
    Document doc(reading_, where_, as_1252 ? "windows-1252" : nullptr);
    XML_Parser p = doc.parser();
    std::uint64_t bytes = 0;
    if (as_1252 && bom) {
      // The mark would read as three letters before the root element.
      char mark[3];
      if (source.read(mark, sizeof mark) != 3) return void(fail(subject_ + " cannot be read; nothing was read."));
      bytes = 3;
    }
    for (;;) {
      void* buffer = XML_GetBuffer(p, static_cast<int>(kChunk));
      if (!buffer) throw std::bad_alloc();
      const std::int64_t n = source.read(static_cast<char*>(buffer), kChunk);
      if (n < 0) return void(fail(subject_ + " cannot be read to its end (damaged); nothing was read."));
      bytes += static_cast<std::uint64_t>(n);
      if (bytes > kMaxDocumentBytes) return void(too_large(bytes, 0));
      const bool last = n == 0;
      if (XML_ParseBuffer(p, static_cast<int>(n), last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
        doc.rethrow_pending();
        if (reading_.stopped) return;
        return void(fail(parse_failure(doc)));
      }
      if (last) break;
    }
    if (!doc.has_message()) {
      fail(subject_ + " is XML but no CAMT bank statement (camt.052, camt.053 or camt.054); it was not read.");
    }
  }

 private:
  std::nullopt_t fail(std::string text) {
    if (!reading_.result.failure) reading_.result.failure = std::move(text);
    return std::nullopt;
  }

  // False, with the failure set, once the message or the zip's messages pass their bounds.
  bool too_large(std::uint64_t bytes, std::size_t added) {
    if (bytes > kMaxDocumentBytes) {
      fail(subject_ + (zip_total_ ? " unpacks to more than 64 MiB (a zip bomb?)" : " is larger than 64 MiB") +
           ", more than any bank statement; it was not read.");
      return false;
    }
    if (zip_total_ && (*zip_total_ += added) > kMaxZipBytes) {
      fail("The zip file unpacks to more than 256 MiB, more than any set of bank statements; it was not read.");
      return false;
    }
    return true;
  }

  std::string parse_failure(Document& doc) {
    XML_Parser p = doc.parser();
    if (doc.doctype()) {
      return subject_ + " declares an XML document type, which no bank statement does (it can hide an entity" +
             " expansion attack); it was not read.";
    }
    if (doc.too_deep()) {
      return subject_ + " nests its XML elements deeper than " + std::to_string(kMaxDepth) +
             " levels, which no bank statement does; it was not read.";
    }
    const XML_Error code = XML_GetErrorCode(p);
    const std::string line = std::to_string(XML_GetCurrentLineNumber(p));
    if (code == XML_ERROR_NO_ELEMENTS || code == XML_ERROR_UNCLOSED_TOKEN || code == XML_ERROR_PARTIAL_CHAR ||
        code == XML_ERROR_UNCLOSED_CDATA_SECTION) {
      return subject_ + " ends before its XML does (line " + line +
             "): it seems cut short, so none of its movements were kept.";
    }
    if (code == XML_ERROR_UNKNOWN_ENCODING || code == XML_ERROR_INCORRECT_ENCODING) {
      return subject_ + " is in a character encoding FENRA cannot read; it was not read.";
    }
    return subject_ + " is not well-formed XML (line " + line + ": " + XML_ErrorString(code) + "); it was not read.";
  }

  Reading& reading_;
  std::string subject_;
  std::string where_;
  std::uint64_t* zip_total_;
};

void read_xml_file(const std::filesystem::path& path, Reading& reading) {
  DocumentReader reader(reading, "The file", "", nullptr);
  FileSource first(path);
  if (!first.is_open()) {
    reading.result.failure = "The file cannot be opened.";
    return;
  }
  const auto survey = reader.survey(first);
  if (!survey) return;
  FileSource second(path);
  reader.parse(second, *survey);
}

struct Member {
  std::string name;
  zip_uint64_t index = 0;
};

std::unique_ptr<ByteSource> open_member(zip_t* zip, const Member& member, StatementReadResult& result) {
  zip_file_t* file = zip_fopen_index(zip, member.index, 0);
  if (file) return std::make_unique<ZipMemberSource>(file);
  const int code = zip_error_code_zip(zip_get_error(zip));
  if (code == ZIP_ER_NOPASSWD || code == ZIP_ER_WRONGPASSWD || code == ZIP_ER_ENCRNOTSUPP) {
    add_problem(result, member.name + ": the file in the zip is encrypted; its movements were not read.");
  } else {
    add_problem(result, member.name + ": the file in the zip cannot be unpacked (" +
                            std::string(zip_error_strerror(zip_get_error(zip))) + "); its movements were not read.");
  }
  return nullptr;
}

// The files of the zip that are not directories, in name order; nothing when there are too many.
std::optional<std::vector<Member>> members_of(zip_t* zip) {
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  if (count < 0 || static_cast<std::uint64_t>(count) > kMaxMembers) return std::nullopt;
  std::vector<Member> members;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    const char* name = zip_get_name(zip, i, ZIP_FL_ENC_GUESS);
    if (!name) continue;
    std::string text = to_valid_utf8(name);
    if (text.empty() || text.back() == '/') continue;
    members.push_back(Member{std::move(text), i});
  }
  std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.name < b.name; });
  return members;
}

void read_zip(const std::filesystem::path& path, Reading& reading) {
  ZipHandle zip = open_zip(path);
  if (!zip) {
    reading.result.failure = "The file starts as a zip file but cannot be opened as one; it was not read.";
    return;
  }
  const auto members = members_of(zip.get());
  if (!members) {
    reading.result.failure = "The zip file holds more than " + std::to_string(kMaxMembers) +
                             " files, more than any set of bank statements; it was not read.";
    return;
  }
  std::uint64_t total = 0;
  std::int64_t messages = 0;
  std::vector<std::string> skipped;
  std::int64_t skipped_count = 0;
  for (const Member& member : *members) {
    const std::string subject = "The file " + member.name + " in the zip";
    DocumentReader reader(reading, subject, member.name, &total);
    auto first = open_member(zip.get(), member, reading.result);
    if (!first) continue;
    const auto survey = reader.survey(*first, &looks_like_camt);
    if (!survey) return;
    if (!survey->wanted) {
      if (skipped.size() < 5) skipped.push_back(member.name);
      ++skipped_count;
      continue;
    }
    ++messages;
    auto second = open_member(zip.get(), member, reading.result);
    if (!second) continue;
    reader.parse(*second, *survey);
    if (reading.result.failure || reading.stopped) return;
  }
  if (messages == 0) {
    reading.result.failure = "The zip file holds no CAMT statement.";
    return;
  }
  if (skipped_count > 0) {
    std::string names;
    for (const auto& name : skipped) names += (names.empty() ? "" : ", ") + name;
    if (skipped_count > static_cast<std::int64_t>(skipped.size())) names += " …";
    add_note(reading.result, plural(skipped_count, "file in the zip is", "files in the zip are") +
                                 " not a CAMT statement and " + (skipped_count == 1 ? "was" : "were") +
                                 " left out: " + names + ".");
  }
}

void sum_up(Reading& reading) {
  StatementReadResult& result = reading.result;
  if (result.failure || reading.stopped) return;
  if (reading.statements > 1 || reading.accounts.size() > 1) {
    add_note(result, plural(reading.statements, "statement", "statements") + " of " +
                         plural(static_cast<std::int64_t>(reading.accounts.size()), "account", "accounts") + ".");
  }
  if (reading.empty_statements == 1 && reading.statements > 1) {
    add_note(result, "The statement " +
                         (reading.first_empty_statement.empty()
                              ? std::string("without an identifier")
                              : "\"" + utf8_excerpt(reading.first_empty_statement, 60) + "\"") +
                         " has no movements.");
  } else if (reading.empty_statements > 1) {
    add_note(result, plural(reading.empty_statements, "statement has", "statements have") + " no movements.");
  }
  for (const auto& [status, count] : reading.not_booked) {
    add_note(result, plural(count, "entry", "entries") + " with the status " + status + " (not booked by the bank) " +
                         (count == 1 ? "was" : "were") + " left out.");
  }
  if (reading.reversals > 0) {
    add_note(result, plural(reading.reversals, "movement is a reversal", "movements are reversals") +
                         " of an earlier booking, signed as the bank books " +
                         (reading.reversals == 1 ? "it" : "them") +
                         " (CRDT money back in, DBIT money out again) and marked \"Reversal\".");
  }
}

}  // namespace

bool looks_like_camt(std::string_view head) {
  const std::string text = head_text(head);
  const std::size_t root = root_start(text);
  if (root == std::string_view::npos) return false;
  const std::string_view from_root = std::string_view(text).substr(root);
  const std::string_view rest = from_root.substr(1);
  std::size_t name_end = 0;
  while (name_end < rest.size() && (name_char(rest[name_end]) || rest[name_end] == ':')) ++name_end;
  std::string_view root_name = rest.substr(0, name_end);
  if (const auto colon = root_name.rfind(':'); colon != std::string_view::npos) root_name.remove_prefix(colon + 1);
  if (root_name.size() == 4 && (root_name[0] | 0x20) == 'h' && (root_name[1] | 0x20) == 't' &&
      (root_name[2] | 0x20) == 'm' && (root_name[3] | 0x20) == 'l') {
    return false;
  }
  return has_camt_namespace(from_root) || has_element(from_root, "BkToCstmrStmt") ||
         has_element(from_root, "BkToCstmrAcctRpt") || has_element(from_root, "BkToCstmrDbtCdtNtfctn");
}

bool looks_like_camt_zip(const std::filesystem::path& path) {
  if (!is_zip(read_head(path, 4))) return false;
  ZipHandle zip = open_zip(path);
  if (!zip) return false;
  const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  std::string head(kHeadBytes, '\0');
  for (zip_int64_t i = 0; i < std::min<zip_int64_t>(count, kMaxMembers); ++i) {
    std::unique_ptr<zip_file_t, ZipFileClose> file(zip_fopen_index(zip.get(), static_cast<zip_uint64_t>(i), 0));
    if (!file) continue;
    std::size_t got = 0;
    while (got < head.size()) {
      const zip_int64_t n = zip_fread(file.get(), head.data() + got, head.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (looks_like_camt(std::string_view(head.data(), got))) return true;
  }
  return false;
}

StatementReadResult read_camt(const std::filesystem::path& path, const StatementEntrySink& sink) {
  Reading reading(sink);
  if (is_zip(read_head(path, 4))) {
    read_zip(path, reading);
  } else {
    read_xml_file(path, reading);
  }
  sum_up(reading);
  return std::move(reading.result);
}

}  // namespace fenra
