/*
 * Writes a zip archive of deflated parts, each either compressed whole from memory by add or
 * streamed through begin_stream, write and end_stream. A streamed part is three runs of deflate
 * blocks: a stored head, a body compressed on a second thread, and a stored tail; the head comes
 * first in the file but is filled in last, so it may depend on the body. While a stream is open
 * the file belongs to that thread, and its errors reach the caller at a later push or at close.
 * finish writes the directory from the entries gathered and closes the file.
 */
#include "app/formats/zip_writer.hpp"

#include <zlib.h>

#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace fenra {

namespace {

constexpr std::uint32_t kLocalHeader = 0x04034b50;
constexpr std::uint32_t kCentralHeader = 0x02014b50;
constexpr std::uint32_t kEndOfDirectory = 0x06054b50;
constexpr std::uint16_t kVersion = 20;  // 2.0: deflate
constexpr std::uint16_t kDeflated = 8;
// Sizes and offsets are 32-bit fields in the records written here.
constexpr std::uint64_t kZipLimit = std::numeric_limits<std::uint32_t>::max();
// A stored block gives its length in 16 bits.
constexpr std::size_t kMaxStoredBlock = 65'535;
// What the streamed part hands to the deflate thread at a time, and how many such chunks wait.
constexpr std::size_t kChunkBytes = std::size_t{256} << 10;
// Bounds the memory when the caller produces faster than the disk or the compressor takes: four
// chunks of about 256 KiB are some 1 MiB waiting.
constexpr std::size_t kMaxQueuedChunks = 4;

// Low byte first, as zip and deflate both want it: kLocalHeader, 0x04034b50, comes out as 50 4B 03
// 04, the "PK" a zip file starts with.
void append16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}

void append32(std::string& out, std::uint32_t v) {
  append16(out, static_cast<std::uint16_t>(v & 0xFFFF));
  append16(out, static_cast<std::uint16_t>(v >> 16));
}

// Throws instead of wrapping: 4,294,967,295 passes, but one more would be written as 0 and give an
// archive with wrong sizes or offsets.
std::uint32_t narrow(std::uint64_t v) {
  if (v > kZipLimit) {
    throw std::runtime_error("the workbook would exceed 4 GiB");
  }
  return static_cast<std::uint32_t>(v);
}

// Continues from the checksum given, 0 for a fresh one. zlib takes the length as uInt, so longer
// data goes in pieces.
std::uint32_t crc_of(std::uint32_t crc, std::string_view data) {
  while (!data.empty()) {
    const auto n = static_cast<uInt>(std::min<std::size_t>(data.size(), std::numeric_limits<uInt>::max()));
    crc = static_cast<std::uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(data.data()), n));
    data.remove_prefix(n);
  }
  return crc;
}

// A deflate block that stores its bytes as they are (at most 65,535 of them).
std::string stored_block(std::string_view data, bool last) {
  // Five bytes precede the data: a flag byte, the length, and the length's complement. Three bytes
  // of data give 03 00 FC FF after the flag. The flag byte holds the final-block bit and the two
  // type bits, so the block must start on a byte boundary.
  std::string out;
  out += static_cast<char>(last ? 1 : 0);
  append16(out, static_cast<std::uint16_t>(data.size()));
  append16(out, static_cast<std::uint16_t>(~data.size() & 0xFFFF));
  out.append(data);
  return out;
}

// Owns one compressor. It cannot be copied because zlib's inner state points back to the z_stream
// it was made for.
struct Stream {
  z_stream z{};
  Stream() {
    // Raw deflate, as zip wants it; level 6 as gzip's default.
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::runtime_error("cannot start the compressor");
    }
  }
  ~Stream() { deflateEnd(&z); }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
};

}  // namespace

// Deflates the chunks of the streamed part on its own thread and writes them to the file. The
// deflate stream it writes ends on a byte boundary without a final block, so that more blocks
// can follow it.
class ZipWriter::Deflater {
 public:
  explicit Deflater(std::FILE* file) : file_(file), thread_([this] { run(); }) {}
  // Gives up an unfinished stream: chunks still queued are dropped, and closed_ is set as well
  // because it is what ends the thread's wait. After close() the thread is already joined and
  // nothing is left to do.
  ~Deflater() {
    {
      const std::lock_guard lock(mutex_);
      closed_ = true;
      abandoned_ = true;
    }
    ready_.notify_one();
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  void push(std::string chunk) {
    std::unique_lock lock(mutex_);
    // Blocks while the queue is full. failed_ belongs in the condition because a thread that has
    // stopped would never make room, and the caller would wait forever.
    room_.wait(lock, [this] { return chunks_.size() < kMaxQueuedChunks || failed_; });
    if (failed_) {
      throw std::runtime_error(error_);
    }
    chunks_.push_back(std::move(chunk));
    ready_.notify_one();
  }

  // Waits for the last chunk to be written; throws what went wrong.
  void close() {
    {
      const std::lock_guard lock(mutex_);
      // Unlike the destructor this leaves abandoned_ unset, so the queue is emptied before the
      // thread ends.
      closed_ = true;
    }
    ready_.notify_one();
    thread_.join();
    // Read without the lock: the thread has ended, and joining it makes its last writes visible
    // here.
    if (failed_) {
      throw std::runtime_error(error_);
    }
  }

  // The thread updates these three without the lock, so they may be read only after close() has
  // returned.
  std::uint32_t crc() const { return crc_; }
  std::uint64_t size() const { return size_; }
  std::uint64_t compressed() const { return compressed_; }

 private:
  void run() {
    try {
      Stream stream;
      std::string out(kChunkBytes, '\0');
      auto pump = [&](std::string_view in, int flush) {
        stream.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        stream.z.avail_in = static_cast<uInt>(in.size());
        // A completely filled output buffer may mean that more is pending, so deflate is called
        // again; room left over means that all of the input was taken.
        do {
          stream.z.next_out = reinterpret_cast<Bytef*>(out.data());
          stream.z.avail_out = static_cast<uInt>(out.size());
          deflate(&stream.z, flush);
          const std::size_t made = out.size() - stream.z.avail_out;
          if (made > 0 && std::fwrite(out.data(), 1, made, file_) != made) {
            throw std::runtime_error("cannot write the workbook");
          }
          compressed_ += made;
        } while (stream.z.avail_out == 0);
      };
      for (;;) {
        std::string chunk;
        {
          std::unique_lock lock(mutex_);
          ready_.wait(lock, [this] { return !chunks_.empty() || closed_; });
          if (abandoned_) {
            return;
          }
          // Empty here means closed as well: everything pushed has been compressed, and only the
          // flush remains.
          if (chunks_.empty()) {
            break;
          }
          chunk = std::move(chunks_.front());
          chunks_.pop_front();
        }
        // Checksum, compression and writing all happen outside the lock, so the caller can queue
        // the next chunk meanwhile.
        room_.notify_one();
        crc_ = crc_of(crc_, chunk);
        size_ += chunk.size();
        pump(chunk, Z_NO_FLUSH);
      }
      // A sync flush ends on a byte boundary with an empty stored block that is not the last.
      pump({}, Z_SYNC_FLUSH);
    } catch (const std::exception& e) {
      const std::lock_guard lock(mutex_);
      // The thread ends after this. The message is kept for push() or close() to throw on the
      // caller's thread, since an exception leaving a thread would end the program.
      failed_ = true;
      error_ = e.what();
      room_.notify_one();
    }
  }

  std::FILE* file_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<std::string> chunks_;
  bool closed_ = false;
  bool abandoned_ = false;
  bool failed_ = false;
  std::string error_;
  std::uint32_t crc_ = 0;
  std::uint64_t size_ = 0;
  std::uint64_t compressed_ = 0;
  std::thread thread_;  // last: it starts once everything above is made
};

ZipWriter::ZipWriter(const std::string& path) : path_(path), file_(std::fopen(path.c_str(), "wb")) {
  if (file_ == nullptr) {
    throw std::runtime_error("cannot create the workbook");
  }
  std::setvbuf(file_, nullptr, _IOFBF, std::size_t{1} << 16);
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // The DOS date counts its years from 1980, so a clock set earlier must not give a negative
  // number.
  const int year = std::max(local.tm_year + 1900, 1980);
  // Hours, minutes and two-second steps share 16 bits: 14:35:50 is 28672 + 1120 + 25 = 29817. The
  // date is packed likewise, 15 March 2024 being 22528 + 96 + 15 = 22639.
  dos_time_ = static_cast<std::uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
  dos_date_ = static_cast<std::uint16_t>(((year - 1980) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
}

ZipWriter::~ZipWriter() {
  // The thread must be joined before the file it writes to is closed.
  deflater_.reset();
  if (file_ != nullptr) {
    std::fclose(file_);
  }
}

void ZipWriter::put(const void* data, std::size_t size) {
  // The file is buffered, so a full disk may show only at a later write, flush or close.
  if (size > 0 && std::fwrite(data, 1, size, file_) != size) {
    throw std::runtime_error("cannot write the workbook");
  }
}

std::uint64_t ZipWriter::position() const {
  const long at = std::ftell(file_);
  if (at < 0) {
    throw std::runtime_error("cannot write the workbook");
  }
  return static_cast<std::uint64_t>(at);
}

// Takes 30 bytes plus the name, whatever the sizes are. end_stream relies on this when it writes
// the header a second time over the first.
void ZipWriter::write_local_header(const Entry& entry) {
  std::string h;
  append32(h, kLocalHeader);
  append16(h, kVersion);
  append16(h, 0);  // flags
  append16(h, kDeflated);
  append16(h, dos_time_);
  append16(h, dos_date_);
  append32(h, entry.crc);
  append32(h, narrow(entry.compressed));
  append32(h, narrow(entry.size));
  append16(h, static_cast<std::uint16_t>(entry.name.size()));
  append16(h, 0);  // extra field
  h += entry.name;
  put(h.data(), h.size());
}

void ZipWriter::add(const std::string& name, std::string_view content) {
  // The deflate thread is writing to the same file, and a part added now would land in the middle
  // of its data.
  if (deflater_) {
    throw std::logic_error("a streamed part is open");
  }
  Stream stream;
  // deflateBound gives the worst case for this length, so a single call with Z_FINISH can complete
  // the stream.
  std::string out(deflateBound(&stream.z, static_cast<uLong>(content.size())), '\0');
  stream.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  stream.z.avail_in = static_cast<uInt>(content.size());
  stream.z.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream.z, Z_FINISH) != Z_STREAM_END) {
    throw std::runtime_error("cannot compress the workbook");
  }
  out.resize(out.size() - stream.z.avail_out);
  // The position is taken before the header is written, because the directory must point at the
  // header.
  Entry entry{name, crc_of(0, content), out.size(), content.size(), position()};
  write_local_header(entry);
  put(out.data(), out.size());
  entries_.push_back(std::move(entry));
}

void ZipWriter::begin_stream(const std::string& name, std::size_t head_bytes) {
  if (deflater_ || head_bytes > kMaxStoredBlock) {
    throw std::logic_error("cannot open the streamed part");
  }
  entries_.push_back(Entry{name, 0, 0, 0, position()});
  write_local_header(entries_.back());  // crc and sizes are filled in at the end
  head_at_ = position();
  head_bytes_ = head_bytes;
  // Keeps the place of the head's stored block, its five bytes included. The head's length is
  // therefore fixed from here on, though its content is not.
  const std::string placeholder(5 + head_bytes, '\0');
  put(placeholder.data(), placeholder.size());
  // Everything up to here reaches the file before the deflate thread writes to it.
  if (std::fflush(file_) != 0) {
    throw std::runtime_error("cannot write the workbook");
  }
  // The extra 4096 bytes let the write that crosses the threshold append without a reallocation,
  // if it is no longer than that.
  pending_.reserve(kChunkBytes + 4096);
  deflater_ = std::make_unique<Deflater>(file_);
}

// Needs an open stream. Data is gathered to at least kChunkBytes and never split, so one large
// write becomes one larger chunk. The call may block on a full queue or throw an earlier error of
// the thread.
void ZipWriter::write(std::string_view data) {
  pending_.append(data);
  if (pending_.size() >= kChunkBytes) {
    std::string chunk;
    chunk.reserve(kChunkBytes + 4096);
    chunk.swap(pending_);
    deflater_->push(std::move(chunk));
  }
}

void ZipWriter::end_stream(std::string_view head, std::string_view tail) {
  if (!deflater_ || head.size() != head_bytes_ || tail.size() > kMaxStoredBlock) {
    throw std::logic_error("cannot close the streamed part");
  }
  if (!pending_.empty()) {
    deflater_->push(std::move(pending_));
    // A moved-from string has no promised content, so it is emptied for the next stream.
    pending_.clear();
  }
  deflater_->close();
  Entry& entry = entries_.back();
  const std::uint32_t body_crc = deflater_->crc();
  const std::uint64_t body_size = deflater_->size();
  // Each stored block adds five bytes: a head of 100, a compressed body of 1,000 and a tail of 20
  // make 105 + 1,000 + 25 = 1,130.
  entry.compressed = 5 + head.size() + deflater_->compressed() + 5 + tail.size();
  entry.size = head.size() + body_size + tail.size();
  // The body's checksum was made before the head was known. Combining needs only the two checksums
  // and the body's length, so the body is not read again.
  entry.crc = static_cast<std::uint32_t>(
      crc32_combine(crc_of(0, head), body_crc, static_cast<z_off_t>(body_size)));
  entry.crc = crc_of(entry.crc, tail);
  deflater_.reset();

  const std::string last = stored_block(tail, true);
  // Goes right after the body, where the thread left the file, and carries the final-block bit
  // that ends the part's deflate stream.
  put(last.data(), last.size());
  const std::uint64_t end = position();
  const std::string first = stored_block(head, false);
  if (std::fseek(file_, static_cast<long>(entry.offset), SEEK_SET) != 0) {
    throw std::runtime_error("cannot write the workbook");
  }
  write_local_header(entry);
  put(first.data(), first.size());
  // Back to the end, or the next part or the directory would overwrite this one.
  if (std::fseek(file_, static_cast<long>(end), SEEK_SET) != 0) {
    throw std::runtime_error("cannot write the workbook");
  }
}

void ZipWriter::finish() {
  if (deflater_) {
    throw std::logic_error("a streamed part is open");
  }
  const std::uint64_t directory_at = position();
  std::string d;
  for (const Entry& e : entries_) {
    append32(d, kCentralHeader);
    append16(d, kVersion);  // made by: MS-DOS attributes, 2.0
    append16(d, kVersion);
    append16(d, 0);  // flags
    append16(d, kDeflated);
    append16(d, dos_time_);
    append16(d, dos_date_);
    append32(d, e.crc);
    append32(d, narrow(e.compressed));
    append32(d, narrow(e.size));
    append16(d, static_cast<std::uint16_t>(e.name.size()));
    append16(d, 0);  // extra field
    append16(d, 0);  // comment
    append16(d, 0);  // disk
    append16(d, 0);  // internal attributes
    append32(d, 0);  // external attributes
    append32(d, narrow(e.offset));
    d += e.name;
  }
  // Taken before the end record joins the same string, as the record must give the size of the
  // directory alone.
  const std::uint32_t directory_size = narrow(d.size());
  append32(d, kEndOfDirectory);
  append16(d, 0);  // this disk
  append16(d, 0);  // the directory's disk
  append16(d, static_cast<std::uint16_t>(entries_.size()));
  append16(d, static_cast<std::uint16_t>(entries_.size()));
  append32(d, directory_size);
  append32(d, narrow(directory_at));
  append16(d, 0);  // comment
  put(d.data(), d.size());
  std::FILE* file = file_;
  // Cleared before closing, so the destructor does not close the file again when the next line
  // throws. Closing writes out what is still buffered, so its result counts as a write.
  file_ = nullptr;
  if (std::fclose(file) != 0) {
    throw std::runtime_error("cannot write the workbook");
  }
}

}  // namespace fenra
