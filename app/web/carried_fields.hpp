#pragma once
// The fields of a refused form post, carried to the page that its redirect leads to, so that the
// page can show what the user typed instead of the stored value. They travel in a cookie of their
// own, signed with the notices' key, sent back only to one path and read for one minute at most;
// nothing of them appears in an address. No state on the server.
#include <httplib.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/web/notices.hpp"

namespace fenra {

inline constexpr const char* kCarriedFieldsCookie = "fenra_form";
inline constexpr std::int64_t kCarriedFieldsSeconds = 60;
// One cookie must stay below the browsers' 4 KiB; longer values are left behind (the page then
// shows the stored value beside the message, as it would without the carrier).
inline constexpr std::size_t kCarriedValueLimit = 1024;

// Adds the Set-Cookie header that carries `fields` (name, typed text) to the pages below `path`,
// stamped with `now` (seconds since the epoch). Adds nothing when no field fits. Never throws.
void carry_fields(httplib::Response& res, const NoticeSigner& signer, const std::string& path,
                  const std::vector<std::pair<std::string, std::string>>& fields, std::int64_t now);

// The carried fields of the request, or none when there is no cookie, its signature does not hold
// or it is older than kCarriedFieldsSeconds at `now`. A cookie that was there is cleared on the
// answer, so the fields are shown once. Never throws.
std::map<std::string, std::string> take_carried_fields(const httplib::Request& req, httplib::Response& res,
                                                       const NoticeSigner& signer, const std::string& path,
                                                       std::int64_t now);

}  // namespace fenra
