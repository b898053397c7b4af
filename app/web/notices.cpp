/*
 * Turns a list of notices into one signed cookie value and back. Encoding dumps the list as JSON,
 * base64url-encodes it and appends a dot and the encoded MAC of that encoded payload. Decoding
 * splits at the first dot and checks the MAC before it decodes or parses the payload. A failed
 * check or a wrong shape gives nothing rather than part of a list.
 */
#include "app/web/notices.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>

#include "app/util/text.hpp"

namespace fenra {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string b64url_encode(const std::string& in) {
  std::string out;
  unsigned val = 0;
  // Holds the number of waiting bits minus 6, so 0 or more means a full digit is ready. "M" (77)
  // emits 77 >> 2 = 19, "T", and its last two bits, padded with zeros, give 16, "Q": "TQ", with no
  // "=" added.
  int bits = -6;
  for (unsigned char c : in) {
    val = (val << 8) + c;
    bits += 8;
    while (bits >= 0) {
      out += kAlphabet[(val >> bits) & 0x3F];
      bits -= 6;
    }
  }
  if (bits > -6) out += kAlphabet[((val << 8) >> (bits + 8)) & 0x3F];
  return out;
}

std::optional<std::string> b64url_decode(const std::string& in) {
  int table[256];
  std::fill(std::begin(table), std::end(table), -1);
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  std::string out;
  unsigned val = 0;
  // Here the count is waiting bits minus 8. "TQ" gathers 12 bits, gives back 77 and drops the 4
  // padding bits.
  int bits = -8;
  for (unsigned char c : in) {
    if (table[c] < 0) return std::nullopt;
    val = (val << 6) + static_cast<unsigned>(table[c]);
    bits += 6;
    if (bits >= 0) {
      out += static_cast<char>((val >> bits) & 0xFF);
      bits -= 8;
    }
  }
  return out;
}

}  // namespace

std::string NoticeSigner::mac(const std::string& payload) const {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), reinterpret_cast<const unsigned char*>(payload.data()),
       payload.size(), digest, &len);
  return std::string(reinterpret_cast<char*>(digest), len);
}

std::string NoticeSigner::encode(const std::vector<Notice>& notices) const {
  // Messages quote what users and files supplied; bytes that are no UTF-8 become U+FFFD here, as
  // the JSON writer would throw on them after the request's work was already committed.
  const auto valid = [](const std::string& text) { return to_utf8(to_code_points(text)); };
  nlohmann::json list = nlohmann::json::array();
  for (const auto& n : notices) list.push_back({valid(n.category), valid(n.message)});
  const std::string payload = b64url_encode(list.dump());
  return payload + "." + b64url_encode(mac(payload));
}

std::optional<std::vector<Notice>> NoticeSigner::decode(const std::string& cookie) const {
  const auto dot = cookie.find('.');
  if (dot == std::string::npos) return std::nullopt;
  const std::string payload = cookie.substr(0, dot);
  const auto given = b64url_decode(cookie.substr(dot + 1));
  const std::string expected = mac(payload);
  // The sizes must agree first, as CRYPTO_memcmp reads expected.size() bytes from both sides; its
  // running time does not depend on where they differ.
  if (!given || given->size() != expected.size() ||
      CRYPTO_memcmp(given->data(), expected.data(), expected.size()) != 0) {
    return std::nullopt;
  }
  const auto json_text = b64url_decode(payload);
  if (!json_text) return std::nullopt;
  // With exceptions off, bad JSON yields a discarded value, which the array test below refuses.
  const auto list = nlohmann::json::parse(*json_text, nullptr, false);
  if (!list.is_array()) return std::nullopt;
  std::vector<Notice> out;
  for (const auto& item : list) {
    if (!item.is_array() || item.size() != 2 || !item[0].is_string() || !item[1].is_string()) return std::nullopt;
    out.push_back({item[0].get<std::string>(), item[1].get<std::string>()});
  }
  return out;
}

}  // namespace fenra
