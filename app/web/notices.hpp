#pragma once
// One-time notices carried in a signed session cookie.
#include <optional>
#include <string>
#include <vector>

namespace fenra {

struct Notice {
  std::string category;  // "success", "warning" or "error"
  std::string message;
  bool operator==(const Notice&) const = default;
};

// Signs with HMAC-SHA256 under the configured secret key. Thread-safe (no state but the key).
class NoticeSigner {
 public:
  explicit NoticeSigner(std::string key) : key_(std::move(key)) {}
  // "<base64url payload>.<base64url mac>". Never throws: invalid UTF-8 is sent as U+FFFD.
  std::string encode(const std::vector<Notice>& notices) const;
  // Nothing for a cookie that was tampered with, signed under another key, or malformed.
  std::optional<std::vector<Notice>> decode(const std::string& cookie) const;

 private:
  std::string mac(const std::string& payload) const;
  std::string key_;
};

inline constexpr const char* kSessionCookie = "fenra_session";

}  // namespace fenra
