// XLS (BIFF5/BIFF8 in a compound file) through FreeXL. FreeXL can crash on a damaged file, and a
// damaged upload must never take the server down, so it runs in a forked child that sends the
// cells back over a pipe; the parent only ever parses that simple stream. The child touches no
// lock that another thread of the server could hold (no logging, no exceptions) and ends with
// _exit. Such files hold at most 65,536 rows, so FreeXL decoding them whole costs little.
#include <fcntl.h>
#include <freexl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/util/spreadsheet.hpp"
#include "app/util/spreadsheet_internal.hpp"

namespace fenra::sheet_internal {

namespace {

// A password-protected XLSX is a compound file holding "EncryptionInfo" and "EncryptedPackage"
// streams; their names sit in the directory as UTF-16LE.
bool holds_encrypted_package(const std::string& path) {
  // Each letter is followed by a zero byte, as UTF-16LE stores ASCII, so the 16 letters make a
  // 32-byte pattern.
  static const std::string kName = [] {
    std::string s;
    for (char c : std::string_view("EncryptedPackage")) {
      s += c;
      s += '\0';
    }
    return s;
  }();
  std::ifstream in(path, std::ios::binary);
  std::string window;
  std::vector<char> chunk(1 << 16);
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    // The last, short read sets the stream's fail state but still delivers bytes, so the count
    // decides whether there is something to search.
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) {
      break;
    }
    window.append(chunk.data(), got);
    if (window.find(kName) != std::string::npos) {
      return true;
    }
    // The last 32 bytes stay in the window, so a name split between two chunks is found once the
    // next chunk is appended, while memory stays near one chunk.
    window.erase(0, window.size() > kName.size() ? window.size() - kName.size() : 0);
  }
  return false;
}

SheetError damaged(const std::string& what) {
  return SheetError{SheetErrorKind::damaged, "the XLS workbook is damaged: " + what};
}

// Runs in the parent after the child has reported its code. The encryption test comes first
// whatever the code is, because an encrypted XLSX is a compound file without an XLS workbook and
// would otherwise get a misleading message.
SheetError open_failure(const std::string& path, int code) {
  if (holds_encrypted_package(path)) {
    return SheetError{SheetErrorKind::encrypted, "the workbook is encrypted (password-protected)"};
  }
  switch (code) {
    case FREEXL_FILE_NOT_FOUND:
      return SheetError{SheetErrorKind::cannot_open, "the file cannot be opened"};
    case FREEXL_INSUFFICIENT_MEMORY:
      return SheetError{SheetErrorKind::too_large, "the workbook needs more memory than is available"};
    case FREEXL_BIFF_WORKBOOK_NOT_FOUND:
      return SheetError{SheetErrorKind::not_a_workbook,
                        "the file is an Office compound document without an Excel workbook"};
    case FREEXL_CRAFTED_FILE:
      return damaged("its structure is corrupt (possibly crafted)");
    case FREEXL_UNSUPPORTED_CHARSET:
    case FREEXL_INVALID_CHARACTER:
      return damaged("its text is in an unreadable character set");
    default:
      return damaged("FreeXL error " + std::to_string(code));
  }
}

// The stream from child to parent: records of a tag byte and fixed-width or length-prefixed
// fields, in host byte order (both ends are this process).
enum Tag : char {
  kRow = 'R',         // u32 row index, u32 cell count, then the cells
  kOpenFailed = 'O',  // i32 FreeXL code
  kFailed = 'F',      // u8 SheetErrorKind, u32 length, message
  kDone = 'D',
};
// Each cell starts with one of these tags. kMissing has nothing after it, kNumber is followed by a
// double, and the two text kinds by a u32 length and the bytes. Dates travel as text and are
// parsed in the parent.
enum CellTag : char { kMissing = 0, kText = 1, kNumber = 2, kDateText = 3 };

// Gathers small fields into large writes. The child leaves through _exit, which runs no
// destructors, so flush must be called before each planned exit or the tail of the stream is lost.
class ChildWriter {
 public:
  explicit ChildWriter(int fd) : fd_(fd) {}
  void put(const void* p, std::size_t n) {
    buffer_.append(static_cast<const char*>(p), n);
    if (buffer_.size() >= (1 << 16)) {
      flush();
    }
  }
  // Sends the raw bytes of the value, so the argument's type is the wire format. Callers cast to a
  // fixed width for that reason, and the parent must read back the same type.
  template <class T>
  void put(T v) {
    put(&v, sizeof v);
  }
  void put_text(const char* s) {
    const auto n = static_cast<std::uint32_t>(std::strlen(s));
    put(n);
    put(s, n);
  }
  void flush() {
    std::size_t off = 0;
    while (off < buffer_.size()) {
      // A pipe may accept part of the buffer, so the loop goes on from the offset reached.
      const ssize_t w = ::write(fd_, buffer_.data() + off, buffer_.size() - off);
      if (w < 0 && errno == EINTR) {
        continue;
      }
      if (w <= 0) {
        _exit(3);  // the parent went away
      }
      off += static_cast<std::size_t>(w);
    }
    buffer_.clear();
  }

 private:
  int fd_;
  std::string buffer_;
};

// Reports a failure as a complete message and exits with 0, since the parent learns the reason
// from the record and not from the exit status.
[[noreturn]] void child_fail(ChildWriter& out, SheetErrorKind kind, const char* message) {
  out.put(static_cast<char>(kFailed));
  out.put(static_cast<std::uint8_t>(kind));
  out.put_text(message);
  out.flush();
  _exit(0);
}

// The child's whole life: open the workbook, refuse encrypted or empty ones, check the size of the
// first sheet, then send its rows and the closing tag. It must not return, or the child would
// carry on as a second copy of the server inside read_xls.
[[noreturn]] void run_child(int fd, const std::string& path, const ReadLimits& limits) {
  // A crafted file must not spin forever either.
  rlimit cpu{60, 60};
  setrlimit(RLIMIT_CPU, &cpu);
  ChildWriter out(fd);
  const void* handle = nullptr;
  if (const int rc = freexl_open(path.c_str(), &handle); rc != FREEXL_OK) {
    out.put(static_cast<char>(kOpenFailed));
    out.put(static_cast<std::int32_t>(rc));
    out.flush();
    _exit(0);
  }
  unsigned int info = 0;
  if (freexl_get_info(handle, FREEXL_BIFF_PASSWORD, &info) == FREEXL_OK && info == FREEXL_BIFF_OBFUSCATED) {
    child_fail(out, SheetErrorKind::encrypted, "the workbook is encrypted (password-protected)");
  }
  if (freexl_get_info(handle, FREEXL_BIFF_SHEET_COUNT, &info) != FREEXL_OK || info == 0) {
    child_fail(out, SheetErrorKind::damaged, "the XLS workbook is damaged: it has no worksheet");
  }
  unsigned int rows = 0;
  unsigned short columns = 0;
  if (freexl_select_active_worksheet(handle, 0) != FREEXL_OK ||
      freexl_worksheet_dimensions(handle, &rows, &columns) != FREEXL_OK) {
    child_fail(out, SheetErrorKind::damaged, "the XLS workbook is damaged: its first sheet cannot be read");
  }
  // Tested before the row buffer is allocated and before a cell is fetched, so an oversized sheet
  // costs no decoding loop here.
  if (rows > limits.max_rows || columns > limits.max_columns) {
    child_fail(out, SheetErrorKind::too_large, "the sheet has more rows or columns than the limits allow");
  }
  // Holds one row at a time, because the cell count goes out ahead of the cells and is known only
  // once the row has been looked through.
  std::vector<FreeXL_CellValue> values(columns);
  for (unsigned int r = 0; r < rows; ++r) {
    std::uint32_t used = 0;
    for (unsigned short c = 0; c < columns; ++c) {
      if (freexl_get_cell_value(handle, r, c, &values[c]) != FREEXL_OK) {
        child_fail(out, SheetErrorKind::damaged, "the XLS workbook is damaged: a cell cannot be read");
      }
      const auto& v = values[c];
      const bool text_kind = v.type == FREEXL_CELL_TEXT || v.type == FREEXL_CELL_SST_TEXT ||
                             v.type == FREEXL_CELL_DATE || v.type == FREEXL_CELL_DATETIME || v.type == FREEXL_CELL_TIME;
      // Must agree with the switch below on what counts as empty: text kinds with a null or empty
      // string are sent as kMissing there.
      const bool filled = v.type == FREEXL_CELL_INT || v.type == FREEXL_CELL_DOUBLE ||
                          (text_kind && v.value.text_value && *v.value.text_value);
      if (filled) {
        // Ends as one past the last filled column. With columns 0 and 3 filled out of 6 it is 4,
        // so columns 1 and 2 go out as kMissing and the last two are not sent.
        used = c + 1u;
      }
    }
    if (used == 0) {
      // Empty rows are skipped, which is why each record carries its own row index: with row 1
      // empty, the parent sees 0 and then 2.
      continue;
    }
    out.put(static_cast<char>(kRow));
    out.put(static_cast<std::uint32_t>(r));
    out.put(used);
    for (std::uint32_t c = 0; c < used; ++c) {
      const auto& v = values[c];
      switch (v.type) {
        case FREEXL_CELL_INT:
          out.put(static_cast<char>(kNumber));
          out.put(static_cast<double>(v.value.int_value));
          break;
        case FREEXL_CELL_DOUBLE:
          out.put(static_cast<char>(kNumber));
          out.put(v.value.double_value);
          break;
        case FREEXL_CELL_TEXT:
        case FREEXL_CELL_SST_TEXT:
          if (v.value.text_value && *v.value.text_value) {
            out.put(static_cast<char>(kText));
            out.put_text(v.value.text_value);
          } else {
            out.put(static_cast<char>(kMissing));
          }
          break;
        case FREEXL_CELL_DATE:
        case FREEXL_CELL_DATETIME:
        case FREEXL_CELL_TIME:
          if (v.value.text_value && *v.value.text_value) {
            out.put(static_cast<char>(kDateText));
            out.put_text(v.value.text_value);
          } else {
            out.put(static_cast<char>(kMissing));
          }
          break;
        default:
          out.put(static_cast<char>(kMissing));
          break;
      }
    }
  }
  // Marks a complete stream. Without it the parent could not tell the end of the sheet from a
  // child that died between two rows.
  out.put(static_cast<char>(kDone));
  out.flush();
  _exit(0);
}

class PipeReader {
 public:
  explicit PipeReader(int fd) : fd_(fd) {}
  // Set when the wait for data expires, so that read_xls can tell a silent child from a stream
  // that broke off.
  bool timed_out = false;
  // False at the end of the stream (or a read error) before n bytes came.
  bool get(void* p, std::size_t n) {
    auto* dst = static_cast<char*>(p);
    while (n > 0) {
      if (pos_ == len_) {
        // A child that neither writes nor exits (stuck on a lock inherited through fork, which
        // costs no CPU time and so escapes its CPU limit) is given up after a quiet minute.
        pollfd pfd{fd_, POLLIN, 0};
        int ready;
        do {
          // The minute applies to each wait for data and starts afresh after a signal, so a slow
          // child that keeps writing is not cut off here.
          ready = ::poll(&pfd, 1, 60'000);
        } while (ready < 0 && errno == EINTR);
        if (ready == 0) {
          timed_out = true;
        }
        if (ready <= 0) {
          return false;
        }
        ssize_t r;
        do {
          r = ::read(fd_, buffer_, sizeof buffer_);
        } while (r < 0 && errno == EINTR);
        if (r <= 0) {
          return false;
        }
        pos_ = 0;
        len_ = static_cast<std::size_t>(r);
      }
      // A value may straddle two reads: with 3 bytes left in the buffer, an 8-byte double takes
      // those 3, then the buffer is refilled and the other 5 follow.
      const std::size_t take = std::min(n, len_ - pos_);
      std::memcpy(dst, buffer_ + pos_, take);
      pos_ += take;
      dst += take;
      n -= take;
    }
    return true;
  }
  template <class T>
  bool get(T& v) {
    return get(&v, sizeof v);
  }
  bool get_text(std::string& s, std::uint64_t cap) {
    std::uint32_t n = 0;
    // The length is checked before the string is resized, so a corrupt length cannot cause a huge
    // allocation. The caller gets the same false as for a stream that ended.
    if (!get(n) || n > cap) {
      return false;
    }
    s.resize(n);
    return get(s.data(), n);
  }

 private:
  int fd_;
  char buffer_[1 << 16];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// Owns the process and the read end of its pipe. Whichever way read_xls returns, the destructor
// closes the pipe and reaps a child that has not been reaped yet.
struct Child {
  pid_t pid = -1;
  int fd = -1;
  // Reaps the child (killing it first when it is still at work); returns its wait status.
  int finish(bool kill_it) {
    // The pipe is closed before the wait: a child blocked on a full pipe then has its write fail
    // and can end, instead of both sides waiting for each other.
    if (fd >= 0) {
      ::close(fd);
    }
    fd = -1;
    int status = 0;
    if (pid > 0) {
      if (kill_it) {
        ::kill(pid, SIGKILL);
      }
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    // Makes a second call, such as the destructor's, harmless: it kills and waits for nothing and
    // returns 0. The real wait status therefore has to be taken from the first call.
    pid = -1;
    return status;
  }
  ~Child() { finish(true); }
};

}  // namespace

// Forks the reader and turns its stream into rows for the sink. Rows go to the assembler as they
// arrive, before it is known whether the child will finish, so an error can be returned after
// earlier rows were already passed on.
SheetResult<std::uint32_t> read_xls(const std::string& path, const RowSink& sink, const ReadLimits& limits) {
  int fds[2];
  // Close-on-exec keeps the pipe out of programs the server starts meanwhile; the forked child
  // does not exec, so it still has its write end.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return SheetError{SheetErrorKind::cannot_open, "no pipe for the XLS reader: " + std::string(std::strerror(errno))};
  }
  Child child;
  child.pid = ::fork();
  if (child.pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return SheetError{SheetErrorKind::cannot_open, "the XLS reader cannot start: " + std::string(std::strerror(errno))};
  }
  if (child.pid == 0) {
    ::close(fds[0]);
    run_child(fds[1], path, limits);
  }
  ::close(fds[1]);
  // The parent's copy of the write end had to be closed first. While it was open, the end of the
  // child would not show up as the end of the stream.
  child.fd = fds[0];

  PipeReader in(child.fd);
  RowAssembler assembler(sink);
  std::vector<Cell> cells;
  std::string text;
  // Used when the stream ends early or makes no sense. Killing a child that has already ended
  // leaves its wait status as it was; after a timeout the status shows just the kill made here,
  // hence the separate flag.
  const auto lost = [&]() -> SheetError {
    const int status = child.finish(true);
    if (in.timed_out || (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU)) {
      return SheetError{SheetErrorKind::too_large, "the XLS workbook takes too long to read"};
    }
    return damaged("the reader gave up on it");
  };
  for (;;) {
    char tag = 0;
    if (!in.get(tag)) {
      return lost();
    }
    if (tag == kDone) {
      break;
    }
    if (tag == kOpenFailed) {
      std::int32_t code = 0;
      if (!in.get(code)) {
        return lost();
      }
      // The child exits right after this record, so it is waited for and not killed.
      child.finish(false);
      return open_failure(path, code);
    }
    if (tag == kFailed) {
      std::uint8_t kind = 0;
      if (!in.get(kind) || !in.get_text(text, 4096)) {
        return lost();
      }
      child.finish(false);
      // The byte is checked before it becomes an enum value; a number past too_large is reported
      // as damage with the child's text.
      if (kind > static_cast<std::uint8_t>(SheetErrorKind::too_large)) {
        return damaged(text);
      }
      return SheetError{static_cast<SheetErrorKind>(kind), text};
    }
    if (tag != kRow) {
      return lost();
    }
    std::uint32_t row = 0;
    std::uint32_t count = 0;
    // The child applied these limits too, but a damaged file may have upset its memory, so its
    // numbers are checked again before they size the row. A count equal to max_columns passes,
    // while the zero-based row index must stay below max_rows.
    if (!in.get(row) || !in.get(count) || count > limits.max_columns || row >= limits.max_rows) {
      return lost();
    }
    // Resets the cells left from the row before, so a kMissing tag needs no work.
    cells.assign(count, Cell());
    for (std::uint32_t c = 0; c < count; ++c) {
      char cell_tag = 0;
      if (!in.get(cell_tag)) {
        return lost();
      }
      switch (cell_tag) {
        case kMissing:
          break;
        case kNumber: {
          double v = 0;
          if (!in.get(v)) {
            return lost();
          }
          cells[c] = Cell::of_number(v);
          break;
        }
        case kText:
          if (!in.get_text(text, limits.max_cell_text_bytes)) {
            return lost();
          }
          cells[c] = Cell::of_text(text);
          break;
        case kDateText: {
          if (!in.get_text(text, 64)) {
            return lost();
          }
          const auto parsed = parse_iso_date_cell(text);
          // Date text that does not parse is kept as plain text, so the cell's content is not
          // lost.
          cells[c] = parsed ? *parsed : Cell::of_text(text);
          break;
        }
        default:
          return lost();
      }
    }
    // A false result ends the read early. The child may still be decoding or blocked on a full
    // pipe, so it is killed.
    if (!assembler.add(row, cells)) {
      child.finish(true);
      return SheetError{SheetErrorKind::stopped, "reading was stopped"};
    }
  }
  // After kDone the child has nothing left but to exit, so it is not killed; a kill here could
  // replace its exit status and make a good read look failed.
  const int status = child.finish(false);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return damaged("the reader gave up on it");
  }
  return assembler.delivered();
}

}  // namespace fenra::sheet_internal
