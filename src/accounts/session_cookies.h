// Which of a request's session cookies signs it in.
//
// A page on a sibling host of the application can set a cookie for the
// whole parent domain with a longer path ("Domain=<base>; Path=/api"), which
// browsers then send before the application's own. Taking the first cookie
// blindly would sign the visitor's API calls in as whoever planted it, or
// lock them out with a junk value. So: only the first cookie can sign a
// request in, and not when another of them is a live session of a different
// user; a request with several cookies that ends up signed out is answered
// with cookies that clear every place such a cookie can sit.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/user.h"
#include "platform/http/message.h"

namespace accounts {

// More session cookies than a browser ever holds for the application: the
// request is signed out without asking the database.
inline constexpr std::size_t kMaxSessionCookies = 16;

struct SessionChoice {
  std::optional<std::size_t> signer;  // index of the cookie that signs the request in
  bool clearCookies = false;
};

// The decision, given each cookie's user (none for a token that names no
// live session), in the order sent.
SessionChoice chooseSession(std::span<const std::optional<std::int64_t>> owners);

// What the request's session cookies come to (Api::sessionFromCookies).
struct CookieSession {
  std::optional<User> user;
  bool clearCookies = false;
  bool undecided = false;  // the database could not be asked: no user, for now
};

// Set-Cookie values that drop the session cookie at "/" and "/api", as the
// host's own cookie and as a cookie of the whole `baseDomain`. The first is
// clearingCookie().
std::vector<std::string> clearingCookies(std::string_view baseDomain);
void addClearingCookies(http::Response& res, std::string_view baseDomain);

}  // namespace accounts
