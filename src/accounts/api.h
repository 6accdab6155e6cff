// The accounts module: sessions, API tokens, the sign-in wrappers, and the
// handlers of login, signup, tokens and administration.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>

#include "accounts/session_cookies.h"
#include "accounts/user.h"
#include "foundation/context.h"
#include "platform/http/message.h"

namespace accounts {

using http::Request;
using http::Response;
using http::asio::awaitable;

// A handler behind a sign-in wrapper: it is handed the signed-in user.
using UserHandler = std::function<awaitable<void>(Request&, Response&, const User&)>;

class Api {
 public:
  explicit Api(foundation::Context& ctx) : ctx_(ctx) {}

  // --- sessions and access
  // The signed-in user; an answer that signs the request out may carry
  // cookies that clear the session cookie (session_cookies.h).
  awaitable<std::optional<User>> currentUser(Request& req, Response& res);
  // The same, saying also whether the database could not be asked.
  awaitable<CookieSession> currentSession(Request& req, Response& res);
  awaitable<CookieSession> sessionFromCookies(const Request& req);
  awaitable<bool> createSession(Response& res, std::int64_t userID);
  // The user of a Bearer secret that is neither expired nor revoked; the
  // error when the database could not be asked.
  awaitable<std::expected<std::optional<User>, pg::Error>> tokenUser(std::string_view secret);

  // The wrappers run `h` with the signed-in user, or answer for its absence:
  // API paths 401 {"error":"authentication required"}, pages a redirect to
  // the login page. On API paths a Bearer token signs in instead of the
  // cookie; pages take the cookie alone.
  http::Handler requireAuth(UserHandler h);
  // The cookie alone: a Bearer header on these routes means no user.
  http::Handler requireSession(UserHandler h);
  // A signed-in administrator (by session); others get 403.
  http::Handler requireAdmin(UserHandler h);
  // The same for pages: others go to the dashboard.
  http::Handler requireAdminPage(UserHandler h);

  // --- login, logout, the current user, signup
  awaitable<void> apiLogin(Request& req, Response& res);
  awaitable<void> apiLogout(Request& req, Response& res);
  awaitable<void> apiMe(Request& req, Response& res, const User& user);
  awaitable<void> apiSignup(Request& req, Response& res);

  // --- administration
  awaitable<void> apiAdminUsers(Request& req, Response& res, const User& admin);
  awaitable<void> apiAdminListLinks(Request& req, Response& res, const User& admin);
  awaitable<void> apiAdminCreateLink(Request& req, Response& res, const User& admin);
  awaitable<void> apiAdminRevokeLink(Request& req, Response& res, const User& admin);

  // --- accounts an administrator manages (handlers_users_admin.cpp)
  awaitable<void> apiAdminGetUser(Request& req, Response& res, const User& admin);
  awaitable<void> apiAdminPatchUser(Request& req, Response& res, const User& admin);
  // Who used each signup link, and when the open ones expire (handlers_link_details.cpp).
  awaitable<void> apiAdminLinkDetails(Request& req, Response& res, const User& admin);

  // --- the signed-in user's password and sessions
  awaitable<void> apiChangePassword(Request& req, Response& res, const User& user);
  awaitable<void> apiListSessions(Request& req, Response& res, const User& user);
  awaitable<void> apiDeleteSession(Request& req, Response& res, const User& user);
  awaitable<void> apiRevokeOtherSessions(Request& req, Response& res, const User& user);

  // --- API tokens of the signed-in user
  awaitable<void> apiCreateToken(Request& req, Response& res, const User& user);
  awaitable<void> apiListTokens(Request& req, Response& res, const User& user);
  awaitable<void> apiDeleteToken(Request& req, Response& res, const User& user);

 private:
  foundation::Context& ctx_;
};

}  // namespace accounts
