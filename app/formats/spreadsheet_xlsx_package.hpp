#pragma once
// The XLSX package: its parts, found by name and inflated in chunks straight into expat within
// the read limits, and the relationships that lead from one part to another. Part of the XLSX
// reader, not of the spreadsheet interface. One Package and its readers belong to one reading.
#include <expat.h>
#include <zip.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/formats/spreadsheet.hpp"

namespace fenra::sheet_internal::xlsx {

// Inflated bytes handed to the parser at a time.
constexpr std::size_t kChunk = std::size_t{64} * 1024;
// The expansion ratio of a part is judged only past this many inflated bytes: small parts of
// repetitive XML deflate far beyond any sane ratio.
constexpr std::uint64_t kRatioCheckFrom = 64ULL << 20;

// "the XLSX workbook is damaged: <what>".
SheetError damaged(std::string what);

// Names are compared without their prefix ("x:row" is "row").
std::string_view local_name(const XML_Char* name);

// The value of the attribute with this local name (any prefix), or nullptr.
const XML_Char* attribute(const XML_Char** attrs, std::string_view name);

// Base for the part readers: expat callbacks routed to virtual members, with one failure kept.
class XmlReader {
 public:
  XmlReader() : parser_(XML_ParserCreate(nullptr)) {
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &XmlReader::on_start, &XmlReader::on_end);
    XML_SetCharacterDataHandler(parser_, &XmlReader::on_text);
    XML_SetStartDoctypeDeclHandler(parser_, &XmlReader::on_doctype);
  }
  virtual ~XmlReader() { XML_ParserFree(parser_); }
  XmlReader(const XmlReader&) = delete;
  XmlReader& operator=(const XmlReader&) = delete;

  XML_Parser parser() { return parser_; }
  std::optional<SheetError>& failure() { return failure_; }

 protected:
  virtual void start(std::string_view name, const XML_Char** attrs) = 0;
  virtual void end(std::string_view name) = 0;
  virtual void text(std::string_view) {}

  void fail(SheetError error) {
    if (!failure_) {
      failure_ = std::move(error);
    }
    XML_StopParser(parser_, XML_FALSE);
  }

 private:
  // Exceptions (from the row sink, or bad_alloc) must not unwind through expat's C frames: they
  // stop the parser and are thrown again once it has returned.
  template <class F>
  static void guarded(void* self, F&& f) {
    auto* reader = static_cast<XmlReader*>(self);
    try {
      f(reader);
    } catch (...) {
      reader->pending_ = std::current_exception();
      XML_StopParser(reader->parser_, XML_FALSE);
    }
  }
  static void on_start(void* self, const XML_Char* name, const XML_Char** attrs) {
    guarded(self, [&](XmlReader* r) {
      // The parser keeps every open element; a part is a few levels deep, so nesting far beyond
      // that is only a way to make a small file hold the parser's memory.
      if (++r->depth_ > kMaxDepth) {
        return r->fail(SheetError{SheetErrorKind::too_large,
                                  "a part nests its elements deeper than " + std::to_string(kMaxDepth) + " levels"});
      }
      r->start(local_name(name), attrs);
    });
  }
  static void on_end(void* self, const XML_Char* name) {
    guarded(self, [&](XmlReader* r) {
      --r->depth_;
      r->end(local_name(name));
    });
  }
  static void on_text(void* self, const XML_Char* s, int len) {
    guarded(self, [&](XmlReader* r) { r->text(std::string_view(s, static_cast<std::size_t>(len))); });
  }
  // Package parts never declare a DTD; one here can only be an entity-expansion attack.
  static void on_doctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<XmlReader*>(self)->fail(damaged("a part declares a document type"));
  }

  static constexpr std::size_t kMaxDepth = 256;

  XML_Parser parser_;
  std::optional<SheetError> failure_;
  std::size_t depth_ = 0;

 public:
  std::exception_ptr pending_;
};

struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

class Package {
 public:
  Package(zip_t* zip, const ReadLimits& limits) : zip_(zip), limits_(limits) {}

  bool has(const std::string& name) const { return locate(name) >= 0; }

  // Feeds the part to the reader, a chunk at a time, within the limits. Nothing when all went well;
  // an exception thrown by the reader reaches the caller unchanged.
  std::optional<SheetError> parse(const std::string& name, XmlReader& reader);

 private:
  zip_int64_t locate(const std::string& name) const { return zip_name_locate(zip_.get(), name.c_str(), ZIP_FL_NOCASE); }
  static SheetError too_large(const std::string& name) {
    return SheetError{SheetErrorKind::too_large, "the workbook expands beyond the size limit (" + name + ")"};
  }
  static SheetError bomb() {
    return SheetError{SheetErrorKind::too_large, "the workbook expands beyond a sane ratio (a zip bomb?)"};
  }

  std::unique_ptr<zip_t, ZipDiscard> zip_;
  const ReadLimits& limits_;
  std::uint64_t total_bytes_ = 0;
};

// Resolves a relationship target against the folder of the part that holds the relationship.
std::string resolve_target(const std::string& source_dir, std::string_view target);
// "xl/workbook.xml" → "xl/".
std::string folder_of(const std::string& part);
// "xl/workbook.xml" → "xl/_rels/workbook.xml.rels".
std::string rels_of(const std::string& part);
bool ends_with(std::string_view s, std::string_view tail);

struct Relationship {
  std::string type;
  std::string target;
};

class RelsReader : public XmlReader {
 public:
  std::unordered_map<std::string, Relationship> by_id;
  std::vector<Relationship> in_order;

 protected:
  void start(std::string_view name, const XML_Char** attrs) override {
    if (name != "Relationship") {
      return;
    }
    const XML_Char* id = attribute(attrs, "Id");
    const XML_Char* type = attribute(attrs, "Type");
    const XML_Char* target = attribute(attrs, "Target");
    const XML_Char* mode = attribute(attrs, "TargetMode");
    if (!type || !target || (mode && std::string_view(mode) == "External")) {
      return;
    }
    Relationship rel{type, target};
    if (id) {
      by_id.emplace(id, rel);
    }
    in_order.push_back(std::move(rel));
  }
  void end(std::string_view) override {}
};

}  // namespace fenra::sheet_internal::xlsx
