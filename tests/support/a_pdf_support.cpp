/*
 * Hooks an in-memory sink into a module's logger, probes for leftover child processes and files,
 * and writes small PDFs byte by byte. A log capture changes the shared logger itself when it is
 * built and undoes that when it is destroyed, so its lifetime bounds what is recorded. The
 * blank-scan writer prepares object bodies whose place in a vector fixes their object number, then
 * hands them to the function that numbers them and records their byte offsets.
 */
#include "support/a_pdf_support.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include <spdlog/sinks/base_sink.h>

#include "app/util/log.hpp"

namespace fenra::testing {

namespace fs = std::filesystem;

fs::path pdf_fixture(const std::string& name) {
  return fs::path(FENRA_FIXTURES_DIR) / "pdf" / name;
}

namespace {

class MemorySink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::pair<spdlog::level::level_enum, std::string>> lines() {
    // The base class holds this same mutex while it calls sink_it_, so the copy returned here
    // never sees a half-added line.
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The payload is only a view into the message being logged, so the text is copied to outlive
    // the call.
    lines_.emplace_back(msg.level, std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

 private:
  std::vector<std::pair<spdlog::level::level_enum, std::string>> lines_;
};

}  // namespace

struct LogCapture::Impl {
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<MemorySink> sink;
  spdlog::level::level_enum old_level;
};

LogCapture::LogCapture(const std::string& module) : impl_(new Impl) {
  impl_->logger = fenra::logger(module);
  impl_->sink = std::make_shared<MemorySink>();
  impl_->old_level = impl_->logger->level();
  impl_->logger->sinks().push_back(impl_->sink);
  // At its old level the logger would drop finer messages before they reached any sink. Until the
  // destructor runs, the logger's other sinks are offered these messages too.
  impl_->logger->set_level(spdlog::level::trace);
}

LogCapture::~LogCapture() {
  auto& sinks = impl_->logger->sinks();
  // Finds the sink by pointer and not by position, as others may have been added since. Captures
  // nested on one module must end in reverse order, or the level put back is the wrong one.
  for (auto it = sinks.begin(); it != sinks.end(); ++it) {
    if (*it == impl_->sink) {
      sinks.erase(it);
      break;
    }
  }
  impl_->logger->set_level(impl_->old_level);
}

bool LogCapture::has(spdlog::level::level_enum level, const std::string& text) const {
  for (const auto& [l, line] : impl_->sink->lines()) {
    if (l == level && line.find(text) != std::string::npos) return true;
  }
  return false;
}

std::string LogCapture::dump() const {
  std::string out;
  for (const auto& [l, line] : impl_->sink->lines()) {
    out += std::string(spdlog::level::to_string_view(l).data()) + ": " + line + "\n";
  }
  return out;
}

bool no_children_left() {
  int status = 0;
  // With WNOHANG a running child gives 0 and an ended one its pid; only -1 with ECHILD means no
  // children at all. An ended child is reaped by this very call, so a second call can answer
  // differently.
  const pid_t r = ::waitpid(-1, &status, WNOHANG);
  return r == -1 && errno == ECHILD;
}

std::size_t entries_below(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) return 0;
  std::size_t n = 0;
  // Errors go into ec and turn the iterator into the end iterator, so a folder that cannot be read
  // ends the count early and throws nothing.
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

void write_blank_scan_pdf(const fs::path& path, int pages) {
  // Objects: 1 catalog, 2 page tree, 3 the shared white image, then a content and a page each.
  std::vector<std::string> objects(3);
  objects[0] = "<< /Type /Catalog /Pages 2 0 R >>";
  objects[2] =
      "<< /Type /XObject /Subtype /Image /Width 4 /Height 4 /ColorSpace /DeviceGray "
      "/BitsPerComponent 8 /Length 16 >>\nstream\n" + std::string(16, '\xff') + "\nendstream";
  std::string kids;
  // The matrix stretches the unit-square image to 72 by 72 points, which fills the MediaBox below.
  const std::string content = "q 72 0 0 72 0 0 cm /Im1 Do Q";
  for (int p = 0; p < pages; ++p) {
    // Numbers start at 1, so the next object's number is the size plus one. The first page gets
    // content 4 and page 5, the second 6 and 7.
    const int content_id = static_cast<int>(objects.size()) + 1;
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                      "\nendstream");
    const int page_id = static_cast<int>(objects.size()) + 1;
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 72 72] /Resources << /XObject "
                      "<< /Im1 3 0 R >> >> /Contents " + std::to_string(content_id) + " 0 R >>");
    kids += std::to_string(page_id) + " 0 R ";
  }
  // Slot 2 was reserved at the start and is filled last, because the page numbers in kids are
  // known only after the loop.
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
  std::ofstream(path, std::ios::binary) << pdf_of_objects(objects);
}

std::string pdf_of_objects(const std::vector<std::string>& objects) {
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended, so it points at the object's number; the first is 9,
    // the length of the header line.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t off : offsets) {
    char line[32];
    // A cross-reference entry must be exactly 20 bytes, so the zero padding and the space before
    // the newline both count.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

ScratchDir::ScratchDir() {
  std::string templ = (fs::temp_directory_path() / "fenra-test-XXXXXX").string();
  // mkdtemp replaces the six X's in the string's own buffer, so path_ can only be set after it.
  if (::mkdtemp(templ.data()) == nullptr) std::abort();
  path_ = templ;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

}  // namespace fenra::testing
