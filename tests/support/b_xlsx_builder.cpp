/*
 * Writes zip archives through libzip and composes the XML parts of a minimal one-sheet workbook.
 * The parts come back as a plain list of entries, so a test can alter, drop or add some before
 * handing the list to the zip writer. Nothing here checks the XML it is given.
 */
#include "support/b_xlsx_builder.hpp"

#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace fenra::testing {

void write_zip(const std::string& path, const std::vector<ZipEntry>& entries, ZipEncryption encryption) {
  int error = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!zip) {
    throw std::runtime_error("cannot create zip " + path);
  }
  for (const auto& entry : entries) {
    // The source borrows the entry's bytes (the last argument 0 means that libzip does not free
    // them) and reads them only in zip_close, so entries must stay unchanged until then.
    zip_source_t* source = zip_source_buffer(zip, entry.content.data(), entry.content.size(), 0);
    const zip_int64_t index = source ? zip_file_add(zip, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8) : -1;
    if (index < 0) {
      // libzip takes over the source only when the add succeeds; after a failed add it still has
      // to be freed here.
      if (source) {
        zip_source_free(source);
      }
      zip_discard(zip);
      throw std::runtime_error("cannot add " + entry.name);
    }
    // A libzip built without AES refuses this call. Throwing then keeps an archive meant to be
    // encrypted from being written in plain form.
    if (encryption == ZipEncryption::aes256 &&
        zip_file_set_encryption(zip, static_cast<zip_uint64_t>(index), ZIP_EM_AES_256, "secret") != 0) {
      zip_discard(zip);
      throw std::runtime_error("libzip cannot encrypt here");
    }
  }
  // Compression and writing happen here, so a full disk or an unwritable folder shows up only now.
  // A failed close leaves the handle open, and the reason must be copied before zip_discard frees
  // it.
  if (zip_close(zip) != 0) {
    std::string reason = zip_strerror(zip);
    zip_discard(zip);
    throw std::runtime_error("cannot write zip: " + reason);
  }
}

std::vector<ZipEntry> workbook_parts(std::string sheet_xml, std::string shared_strings_xml, std::string styles_xml,
                                     bool date1904) {
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  std::vector<ZipEntry> parts;
  parts.push_back({"[Content_Types].xml",
                   "<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/"
                   "2006/content-types\"/>"});
  parts.push_back({"_rels/.rels",
                   "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/"
                   "package/2006/relationships\"><Relationship Id=\"rId1\" Type=\"" +
                       rel + "officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"});
  parts.push_back(
      {"xl/workbook.xml", std::string("<?xml version=\"1.0\"?><workbook xmlns=\"http://schemas.openxmlformats."
                                      "org/spreadsheetml/2006/main\" xmlns:r=\"") +
                              rel + "\">" + (date1904 ? "<workbookPr date1904=\"1\"/>" : "") +
                              "<sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"});
  // Kept open while the optional parts are added: each one needs both its entry in the archive and
  // a relationship here, with a target relative to xl/. The id rId1 is the one that the sheet
  // element in workbook.xml refers to.
  std::string rels =
      "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/"
      "package/2006/relationships\"><Relationship Id=\"rId1\" Type=\"" +
      rel + "worksheet\" Target=\"worksheets/sheet1.xml\"/>";
  if (!shared_strings_xml.empty()) {
    rels += "<Relationship Id=\"rId2\" Type=\"" + rel + "sharedStrings\" Target=\"sharedStrings.xml\"/>";
    parts.push_back({"xl/sharedStrings.xml", std::move(shared_strings_xml)});
  }
  if (!styles_xml.empty()) {
    rels += "<Relationship Id=\"rId3\" Type=\"" + rel + "styles\" Target=\"styles.xml\"/>";
    parts.push_back({"xl/styles.xml", std::move(styles_xml)});
  }
  rels += "</Relationships>";
  parts.push_back({"xl/_rels/workbook.xml.rels", std::move(rels)});
  parts.push_back({"xl/worksheets/sheet1.xml", std::move(sheet_xml)});
  return parts;
}

std::string sheet_with_rows(const std::string& rows_xml) {
  // The rows are inserted as they are, without escaping, so special characters in cell text must
  // already be escaped by the caller.
  return "<?xml version=\"1.0\"?><worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/"
         "2006/main\"><sheetData>" +
         rows_xml + "</sheetData></worksheet>";
}

}  // namespace fenra::testing
