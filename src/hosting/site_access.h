// The password of an artifact host (any mode). The visitor's first correct
// password (HTTP Basic, any user name) costs one bcrypt; the answer then
// carries a cookie for that host alone, an HMAC under the server key of the
// artifact id and the password's version, which every instance accepts and
// a password change ends. Wrong passwords are throttled in the database per
// artifact and client address, the address that logins count
// (accounts/client_address.h).
#pragma once

#include <expected>
#include <string>

#include "foundation/context.h"
#include "hosting/site.h"

namespace hosting {

inline constexpr std::string_view kSiteAuthCookie = "quorvel_artifact_auth";

// The server key: made by the first instance that starts, read by all.
http::asio::awaitable<std::expected<std::string, std::string>> loadSiteCookieKey(pg::Pool& db);

// The cookie value for an artifact and password version.
std::string siteAuthToken(std::string_view key, std::string_view artifactID, std::int64_t passwordVersion);

// True when the request may see the artifact; otherwise the answer (401 with
// a challenge, 429) is written.
http::asio::awaitable<bool> admitVisitor(foundation::Context& s, http::Request& req, http::Response& res,
                                         const HostRow& row);

}  // namespace hosting
