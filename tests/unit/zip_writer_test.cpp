// The workbook's zip writer, read back by an independent reader (libzip, which checks each part's
// CRC as it reads it to the end).
#include "app/formats/zip_writer.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <stdexcept>

#include "support/test_app.hpp"

namespace fenra {
namespace {

std::string read_part(const std::string& archive, const std::string& name) {
  int error = 0;
  zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (zip == nullptr) throw std::runtime_error("not a zip: " + std::to_string(error));
  zip_file_t* file = zip_fopen(zip, name.c_str(), 0);
  if (file == nullptr) {
    zip_close(zip);
    throw std::runtime_error("no part " + name);
  }
  std::string out;
  char buf[65536];
  zip_int64_t n = 0;
  while ((n = zip_fread(file, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  const bool failed = n < 0;
  zip_fclose(file);
  zip_close(zip);
  if (failed) throw std::runtime_error("cannot read " + name + " (bad data or CRC)");
  return out;
}

// Text that deflates somewhat, like rows of a sheet, without repeating exactly.
std::string rows_of(std::size_t bytes) {
  std::string out;
  std::uint64_t seed = 12345;
  while (out.size() < bytes) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    out += "<row r=\"" + std::to_string(seed >> 40) + "\"><c><v>" + std::to_string(seed % 100000) + "</v></c></row>";
  }
  return out;
}

TEST(ZipWriter, StreamedPartWithItsHeadWrittenLastReadsBackWhole) {
  struct Case {
    const char* name;
    std::size_t head;
    std::size_t body;  // bytes written in pieces of 1000 (several chunks for the large ones)
    std::size_t tail;
  };
  const std::vector<Case> cases = {
      {"empty body", 10, 0, 5},
      {"small", 2048, 3000, 100},
      {"several chunks", 2048, 3 << 20, 100},
      {"no head nor tail", 0, 700000, 0},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("out.zip");
    const std::string head(c.head, 'h');
    const std::string body = rows_of(c.body).substr(0, c.body);
    const std::string tail(c.tail, 't');
    {
      ZipWriter zip(path);
      zip.add("first.xml", "<a>small part</a>");
      zip.begin_stream("dir/streamed.xml", head.size());
      for (std::size_t at = 0; at < body.size(); at += 1000) zip.write(std::string_view(body).substr(at, 1000));
      zip.end_stream(head, tail);
      zip.add("last.xml", "");
      zip.finish();
    }
    EXPECT_EQ(read_part(path, "first.xml"), "<a>small part</a>");
    EXPECT_EQ(read_part(path, "dir/streamed.xml"), head + body + tail);
    EXPECT_EQ(read_part(path, "last.xml"), "");
  }
}

TEST(ZipWriter, MisuseAndUnwritableFilesThrow) {
  testing::TempDir dir;
  EXPECT_THROW(ZipWriter(dir.file("missing/folder/out.zip")), std::runtime_error);
  ZipWriter zip(dir.file("out.zip"));
  zip.begin_stream("a.xml", 4);
  EXPECT_THROW(zip.add("b.xml", "x"), std::logic_error);
  EXPECT_THROW(zip.end_stream("toolong", ""), std::logic_error);
  // Abandoned with the part open: the deflate thread ends with the writer.
  zip.write("data");
}

}  // namespace
}  // namespace fenra
