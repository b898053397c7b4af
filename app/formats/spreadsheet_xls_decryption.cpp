/*
 * Checks whether an XLS record stream opens with the default password and, if so, decrypts it
 * where it stands. The password and the salt from the FILEPASS data give a short secret, from
 * which each 1,024-byte block of the stream gets its own RC4 key. The first 32 keystream bytes
 * test the password before the stream is touched. A second keystream, started afresh, then walks
 * the records and XORs their data by absolute stream position.
 */
#include "app/formats/spreadsheet_xls_decryption.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstring>

#include "app/formats/spreadsheet_xls_records.hpp"

namespace fenra::sheet_internal {

namespace {

// The RC4 cipher: `key` must run before `next`, and each call of `next` changes the state, so
// bytes come in one order only.
class Rc4 {
 public:
  void key(const unsigned char* k, std::size_t n) {
    for (int i = 0; i < 256; ++i) {
      s_[i] = static_cast<unsigned char>(i);
    }
    unsigned char j = 0;
    for (int i = 0; i < 256; ++i) {
      j = static_cast<unsigned char>(j + s_[i] + k[i % n]);
      std::swap(s_[i], s_[j]);
    }
    i_ = j_ = 0;
  }
  unsigned char next() {
    i_ = static_cast<unsigned char>(i_ + 1);
    j_ = static_cast<unsigned char>(j_ + s_[i_]);
    std::swap(s_[i_], s_[j_]);
    return s_[static_cast<unsigned char>(s_[i_] + s_[j_])];
  }

 private:
  unsigned char s_[256];
  unsigned char i_ = 0, j_ = 0;
};

std::array<unsigned char, 16> md5(const std::string& data) {
  std::array<unsigned char, 16> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_md5(), nullptr);
  return out;
}

// The keystream of "RC4 encryption" (Office 97/2000 compatible): re-keyed every 1,024 bytes of
// the stream from the password, the salt and the block number.
class Rc4Keystream {
 public:
  Rc4Keystream(const std::u16string& password, std::string_view salt) {
    std::string utf16;
    for (char16_t c : password) {
      utf16 += static_cast<char>(c & 0xFF);
      utf16 += static_cast<char>(c >> 8);
    }
    const auto h0 = md5(utf16);
    std::string buffer;
    for (int i = 0; i < 16; ++i) {
      buffer.append(reinterpret_cast<const char*>(h0.data()), 5);
      buffer.append(salt);
    }
    const auto h1 = md5(buffer);
    // Only five bytes of the hash survive; `rekey` appends the block number as four little-endian
    // bytes and hashes those nine into a 16-byte key.
    truncated_.assign(reinterpret_cast<const char*>(h1.data()), 5);
    rekey(0);
  }
  // The keystream byte for stream position `pos`; positions must not decrease.
  unsigned char at(std::uint64_t pos) {
    if (pos / 1024 != block_) {
      rekey(pos / 1024);
    }
    // Drops the bytes of skipped positions: a first call with 2050 keys block 2, discards two
    // bytes and returns the third.
    while (offset_ < pos % 1024) {
      rc4_.next();
      ++offset_;
    }
    ++offset_;
    return rc4_.next();
  }
  // Draws through this do not move `offset_`, so an object used this way cannot serve `at`
  // afterwards.
  Rc4& raw() { return rc4_; }

 private:
  void rekey(std::uint64_t block) {
    std::string data = truncated_;
    for (int i = 0; i < 4; ++i) {
      data += static_cast<char>((block >> (8 * i)) & 0xFF);
    }
    const auto key = md5(data);
    rc4_.key(key.data(), key.size());
    block_ = block;
    offset_ = 0;
  }
  std::string truncated_;
  Rc4 rc4_;
  std::uint64_t block_ = 0;
  std::uint64_t offset_ = 0;
};

bool never_encrypted(std::uint16_t type) {
  return type == kBof || type == kFilePass || type == kUsrExcl || type == kFileLock || type == kInterfaceHdr ||
         type == kRrdInfo || type == kRrdHead;
}

}  // namespace

bool decrypt_with_default_password(std::string& stream, std::string_view filepass) {
  // wEncryptionType 1 (RC4), version 1.1 (not the CryptoAPI variants), salt, verifier, hash.
  if (filepass.size() < 54 || get16(filepass, 0) != 1 || get16(filepass, 2) != 1 || get16(filepass, 4) != 1) {
    return false;
  }
  const std::string_view salt = filepass.substr(6, 16);
  Rc4Keystream keys(u"VelvetSweatshop", salt);
  // Verifier and hash are encrypted as one run, so their 32 bytes must be drawn in this order.
  std::string verifier(16, '\0');
  std::string hash(16, '\0');
  for (int i = 0; i < 16; ++i) {
    verifier[i] = static_cast<char>(filepass[22 + i] ^ keys.raw().next());
  }
  for (int i = 0; i < 16; ++i) {
    hash[i] = static_cast<char>(filepass[38 + i] ^ keys.raw().next());
  }
  const auto check = md5(verifier);
  if (std::memcmp(check.data(), hash.data(), 16) != 0) {
    return false;
  }
  Rc4Keystream stream_keys(u"VelvetSweatshop", salt);
  std::size_t pos = 0;
  while (pos + 4 <= stream.size()) {
    const std::uint16_t type = get16(stream, pos);
    const std::size_t len = get16(stream, pos + 2);
    const std::size_t data = pos + 4;
    // The incomplete record stays as it is; RecordReader sets `broken` if it gets that far.
    if (data + len > stream.size()) {
      break;
    }
    // Record headers stay in clear, and so does the sheet position of BOUNDSHEET, but the
    // keystream runs on over them.
    const std::size_t clear = never_encrypted(type) ? len : (type == kBoundSheet ? std::min<std::size_t>(4, len) : 0);
    // Counting from the stream's start keeps skipped bytes in step: data beginning at 1026 uses
    // the third byte of block 1.
    for (std::size_t k = clear; k < len; ++k) {
      stream[data + k] = static_cast<char>(stream[data + k] ^ stream_keys.at(data + k));
    }
    pos = data + len;
  }
  return true;
}

}  // namespace fenra::sheet_internal
