// The e-invoices a PDF carries as attachments, unpacked outside the process within a bound.
#include <poppler-document.h>
#include <poppler-embedded-file.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <utility>

#include "app/services/pdf/exact_sources.hpp"
#include "app/services/pdf/pdf_extractor.hpp"
#include "app/util/log.hpp"
#include "app/util/process.hpp"
#include "app/util/text.hpp"

namespace fenra {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> exact_log() {
  return logger("exact_sources");
}

// False for an empty string, and only ASCII digits pass, so a string this accepts holds no sign or
// blank when it goes on to std::stoi.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Only the tail of `s` is lowered, so `suffix` has to be given in lower case: "INVOICE.XML"
// matches ".xml", but nothing would match ".XML".
bool ascii_iends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && to_lower(s.substr(s.size() - suffix.size())) == suffix;
}

}  // namespace

// Works in two passes, matched by position: Poppler's listing gives types and declared sizes,
// pdfdetach's gives numbers and names. Failures are logged rather than thrown once the listing has
// begun inside a try block, and an attachment that fails costs only itself.
std::vector<ExactReading> read_embedded_invoices(const fs::path& pdf, const OcrOptions& tools) {
  constexpr std::size_t kMaxAttachmentBytes = 16 * 1024 * 1024;
  std::vector<ExactReading> out;
  quiet_poppler_messages();
  // Listing reads only the PDF's dictionaries; the streams stay packed until pdfdetach unpacks
  // one, outside this process and within its bound.
  struct Listed {
    std::string mime;
    // Stays -1 for an entry Poppler finds invalid, which passes the size check below and leaves
    // the decision to the bound on unpacking.
    long long declared_size = -1;
  };
  // Copies of the values, since the document and its embedded files are gone when the try block
  // ends.
  std::vector<Listed> listed;
  try {
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(pdf.string()));
    if (!doc || doc->is_locked() || !doc->has_embedded_files()) return out;
    for (poppler::embedded_file* file : doc->embedded_files()) {
      Listed l;
      if (file && file->is_valid()) {
        l.mime = to_lower(file->mime_type());
        l.declared_size = file->size();
      }
      // An invalid entry is added too, as a blank: leaving it out would shift each later type and
      // size onto the wrong attachment.
      listed.push_back(std::move(l));
    }
  } catch (const std::exception& e) {
    exact_log()->warn("Could not read the attachments of {}: {}", pdf.string(), e.what());
    return out;
  }
  // Without attachments no tool is looked for, so a plain PDF brings no warning about a missing
  // pdfdetach.
  if (listed.empty()) return out;

  const std::string wanted =
      tools.poppler_path.empty() ? std::string("pdfdetach") : (fs::path(tools.poppler_path) / "pdfdetach").string();
  const auto pdfdetach = find_executable(wanted);
  if (!pdfdetach) {
    exact_log()->warn("The XML attachments of {} are not read: {} not found", pdf.string(), wanted);
    return out;
  }
  auto run = [&](std::vector<std::string> args, std::uint64_t max_file_bytes) {
    ProcessSpec job;
    job.argv = {pdfdetach->string()};
    job.argv.insert(job.argv.end(), args.begin(), args.end());
    job.argv.push_back(pdf.string());
    job.timeout = tools.tool_timeout;
    job.capture_stdout = true;
    job.max_file_bytes = max_file_bytes;
    return run_process(job);
  };
  // pdfdetach's numbers and names, in its own decoding of the names: "<n>: <name>" a line.
  const ProcessResult list = run({"-list", "-enc", "UTF-8"}, 1);
  if (!list.ok()) {
    exact_log()->warn("The XML attachments of {} are not read: {}", pdf.string(), list.describe("pdfdetach"));
    return out;
  }
  std::vector<std::pair<int, std::string>> entries;
  std::size_t begin = 0;
  while (begin < list.stdout_text.size()) {
    std::size_t end = list.stdout_text.find('\n', begin);
    // A last line without a newline is still read; `begin` then lands past the end and stops the
    // loop.
    if (end == std::string::npos) end = list.stdout_text.size();
    const std::string_view line(list.stdout_text.data() + begin, end - begin);
    begin = end + 1;
    const auto colon = line.find(": ");
    // At most nine digits, so the largest number, 999999999, fits an int and std::stoi cannot
    // throw. For "1: factur-x.xml" the colon is at 1 and the name starts at 3; a later ": " stays
    // part of the name.
    if (colon == std::string_view::npos || !all_digits(line.substr(0, colon)) || colon > 9) continue;
    entries.emplace_back(std::stoi(std::string(line.substr(0, colon))), to_valid_utf8(line.substr(colon + 2)));
  }
  // Poppler's list and pdfdetach's agree on the order of the document's own attachments; only
  // when they agree on the count are the types and declared sizes of the first taken as the
  // second's.
  const bool same_list = entries.size() == listed.size();
  try {
    TempDir work(tools.temp_parent, "fenra-attachment-");
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto& [number, name] = entries[i];
      // A type such as "application/xml" admits an attachment whose name lacks the ending; when
      // the counts differ, the name alone decides.
      const bool xml_type = same_list && listed[i].mime.find("xml") != std::string::npos;
      if (!ascii_iends_with(name, ".xml") && !xml_type) continue;
      // Saves unpacking what already declares itself too large. The declared size is only the
      // PDF's word, so the real size is checked again after unpacking.
      if (same_list && listed[i].declared_size > static_cast<long long>(kMaxAttachmentBytes)) continue;
      // Named by number, so the name stated in the PDF never becomes part of a path.
      const fs::path target = work.path() / ("attachment-" + std::to_string(number) + ".xml");
      // One byte past the bound tells "too large" from "exactly at the bound".
      const ProcessResult saved =
          run({"-save", std::to_string(number), "-o", target.string()}, kMaxAttachmentBytes + 1);
      std::error_code ec;
      const auto size = fs::file_size(target, ec);
      // The size is looked at even when the tool failed, so that a file of 16777217 bytes is
      // reported as too large and not as a mere tool failure.
      if (!saved.ok() || ec || size > kMaxAttachmentBytes) {
        exact_log()->warn("The XML attachment {} of {} is not read: {}", name, pdf.string(),
                          !ec && size > kMaxAttachmentBytes ? std::string("it unpacks to more than 16 MiB")
                                                            : saved.describe("pdfdetach"));
        fs::remove(target, ec);
        continue;
      }
      std::ifstream in(target, std::ios::binary);
      const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      in.close();
      // Removed before the next one is unpacked, so the folder does not fill up with attachments.
      fs::remove(target, ec);
      auto reading = parse_einvoice_reading(data, "the XML attachment " + name);
      // XML that is no e-invoice gives no reading and is passed over without a warning.
      if (reading) out.push_back(std::move(*reading));
    }
  } catch (const std::exception& e) {
    // Readings gathered before the exception are still returned.
    exact_log()->warn("Could not read the attachments of {}: {}", pdf.string(), e.what());
  }
  return out;
}

}  // namespace fenra
