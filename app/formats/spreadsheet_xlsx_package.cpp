/*
 * Feeds parts of the zip archive to expat readers and works out the part names that relationships
 * point to. Package::parse finds an entry, tests its declared sizes, then inflates it chunk by
 * chunk into the parser's own buffer while counting the real bytes. A reader's failure or
 * exception stops the parser, and parse passes it on. The inflated total runs across all parts
 * parsed through one Package, so the parts share one budget. The path helpers work on text alone
 * and do not check that a part exists.
 */
#include "app/formats/spreadsheet_xlsx_package.hpp"

#include <algorithm>
#include <cstring>

namespace fenra::sheet_internal::xlsx {

SheetError damaged(std::string what) {
  return SheetError{SheetErrorKind::damaged, "the XLSX workbook is damaged: " + std::move(what)};
}

// Names are compared without their prefix ("x:row" is "row"): the parts use one vocabulary each,
// and a parser without namespace processing is markedly faster on large sheets.
std::string_view local_name(const XML_Char* name) {
  // The view points into the parser's string, so it must not be kept beyond the callback.
  std::string_view n(name);
  const auto colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// The value of the attribute with this local name (any prefix), or nullptr.
const XML_Char* attribute(const XML_Char** attrs, std::string_view name) {
  // expat passes names and values in turn, ended by a null pointer, hence the step of two. The
  // first match wins, and the value is valid only during the callback.
  for (; attrs && attrs[0]; attrs += 2) {
    const XML_Char* a = attrs[0];
    if (const XML_Char* colon = std::strrchr(a, ':')) {
      a = colon + 1;
    }
    if (name.compare(a) == 0) {
      return attrs[1];
    }
  }
  return nullptr;
}

std::optional<SheetError> Package::parse(const std::string& name, XmlReader& reader) {
  const zip_int64_t index = locate(name);
  if (index < 0) {
    return damaged("the part " + name + " is missing");
  }
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip_.get(), static_cast<zip_uint64_t>(index), 0, &st) != 0) {
    return damaged("the entry of " + name + " cannot be read");
  }
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
    return SheetError{SheetErrorKind::encrypted, "the workbook is encrypted (password-protected)"};
  }
  // An unknown compressed size becomes 0, and the ratio tests raise it to 1 so that the division
  // stays defined.
  const std::uint64_t compressed = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
  if ((st.valid & ZIP_STAT_SIZE) && st.size > limits_.max_part_bytes) {
    return too_large(name);
  }
  // The declared sizes allow a refusal before anything is inflated: 200 MiB from 1 MiB is a ratio
  // of 200.
  if ((st.valid & ZIP_STAT_SIZE) && st.size > kRatioCheckFrom &&
      st.size / std::max<std::uint64_t>(compressed, 1) > limits_.max_expansion_ratio) {
    return bomb();
  }
  std::unique_ptr<zip_file_t, ZipFileClose> file(zip_fopen_index(zip_.get(), static_cast<zip_uint64_t>(index), 0));
  if (!file) {
    // Encryption that the entry's data did not reveal shows up when it is opened, and gets the
    // same error kind.
    const int code = zip_error_code_zip(zip_get_error(zip_.get()));
    if (code == ZIP_ER_NOPASSWD || code == ZIP_ER_WRONGPASSWD || code == ZIP_ER_ENCRNOTSUPP) {
      return SheetError{SheetErrorKind::encrypted, "the workbook is encrypted (password-protected)"};
    }
    return damaged(name + " cannot be opened (" + std::string(zip_error_strerror(zip_get_error(zip_.get()))) + ")");
  }
  XML_Parser p = reader.parser();
  std::uint64_t part_bytes = 0;
  for (;;) {
    // Inflating straight into expat's buffer saves a copy. Each buffer obtained here is handed
    // back through XML_ParseBuffer below.
    void* buffer = XML_GetBuffer(p, static_cast<int>(kChunk));
    if (!buffer) {
      return SheetError{SheetErrorKind::too_large, "out of memory while reading " + name};
    }
    const zip_int64_t n = zip_fread(file.get(), buffer, kChunk);
    if (n < 0) {
      return damaged(name + " cannot be inflated (" + std::string(zip_error_strerror(zip_file_get_error(file.get()))) +
                     ")");
    }
    // The sizes tested above are merely what the archive declares, so the real bytes are counted
    // too, before the chunk is parsed.
    part_bytes += static_cast<std::uint64_t>(n);
    total_bytes_ += static_cast<std::uint64_t>(n);
    if (part_bytes > limits_.max_part_bytes || total_bytes_ > limits_.max_total_bytes) {
      return too_large(name);
    }
    if (part_bytes > kRatioCheckFrom &&
        part_bytes / std::max<std::uint64_t>(compressed, 1) > limits_.max_expansion_ratio) {
      return bomb();
    }
    // A read of zero bytes is the end of the part. The final empty call lets expat report a
    // document that breaks off with elements still open.
    const bool last = n == 0;
    if (XML_ParseBuffer(p, static_cast<int>(n), last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
      // A stopped parser looks like an XML error, so the reader's own reasons come first: a stored
      // exception, then its failure. expat's message is used when neither is set.
      if (reader.pending_) {
        std::rethrow_exception(reader.pending_);
      }
      if (reader.failure()) {
        return reader.failure();
      }
      return damaged("malformed XML in " + name + " at line " + std::to_string(XML_GetCurrentLineNumber(p)) + " (" +
                     XML_ErrorString(XML_GetErrorCode(p)) + ")");
    }
    if (last) {
      break;
    }
  }
  return reader.failure();
}

// Resolves a relationship target against the folder of the part that holds the relationship.
std::string resolve_target(const std::string& source_dir, std::string_view target) {
  // A leading slash counts from the package root, so the source folder is left out:
  // "/xl/styles.xml" gives "xl/styles.xml".
  std::string joined =
      !target.empty() && target.front() == '/' ? std::string(target.substr(1)) : source_dir + std::string(target);
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= joined.size()) {
    std::size_t slash = joined.find('/', start);
    if (slash == std::string::npos) {
      slash = joined.size();
    }
    std::string piece = joined.substr(start, slash - start);
    // "xl/" with "../media/a.xml" gives "media/a.xml". A ".." at the root has nothing to remove
    // and is ignored.
    if (piece == "..") {
      if (!parts.empty()) {
        parts.pop_back();
      }
    } else if (!piece.empty() && piece != ".") {
      parts.push_back(std::move(piece));
    }
    start = slash + 1;
  }
  std::string out;
  for (const auto& piece : parts) {
    if (!out.empty()) {
      out += '/';
    }
    out += piece;
  }
  return out;
}

std::string folder_of(const std::string& part) {
  const auto slash = part.rfind('/');
  // The slash is kept so that a target can be appended directly; a part at the root has an empty
  // folder.
  return slash == std::string::npos ? std::string() : part.substr(0, slash + 1);
}

std::string rels_of(const std::string& part) {
  const auto slash = part.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : part.substr(0, slash + 1);
  const std::string file = slash == std::string::npos ? part : part.substr(slash + 1);
  return dir + "_rels/" + file + ".rels";
}

bool ends_with(std::string_view s, std::string_view tail) {
  // The length test must come first, as the subtraction would wrap around for a string shorter
  // than the tail.
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace fenra::sheet_internal::xlsx
