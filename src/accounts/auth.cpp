// Sessions and access control: the current user (the cookie rules are in
// session_cookies.cpp, API tokens in tokens.cpp), session creation, the
// sign-in wrappers, and bcrypt hashing and verification.
#include "accounts/auth.h"

#include <crypt.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include "accounts/api.h"
#include "accounts/session_cookies.h"
#include "accounts/tokens.h"
#include "accounts/user.h"
#include "foundation/database_answers.h"
#include "foundation/http_util.h"
#include "platform/crypto/random_token.h"
#include "platform/http/cookies.h"
#include "platform/runtime/workers.h"

namespace accounts {

namespace {

// crypt(3) reads C strings: a NUL inside the password would silently end it.
bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The bcrypt variants that verification accepts.
bool isBcryptHash(std::string_view h) {
  return h.size() > 4 && h[0] == '$' && h[1] == '2' && (h[2] == 'a' || h[2] == 'b' || h[2] == 'y') && h[3] == '$';
}

}  // namespace

std::expected<std::string, HashError> hashPasswordBlocking(std::string_view password) {
  if (password.size() > kMaxPasswordBytes) return std::unexpected(HashError::TooLong);
  if (hasNul(password)) return std::unexpected(HashError::NulByte);

  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // A null random buffer makes libxcrypt take the salt from the OS's secure source.
  if (crypt_gensalt_rn("$2a$", kBcryptCost, nullptr, 0, salt, sizeof salt) == nullptr)
    return std::unexpected(HashError::NoSalt);

  // 32 KiB: kept off the (small) worker stack; value-initialised as crypt_rn requires.
  auto data = std::make_unique<crypt_data>();
  const std::string phrase(password);
  const char* out = crypt_rn(phrase.c_str(), salt, data.get(), sizeof *data);
  if (out == nullptr || out[0] == '*') return std::unexpected(HashError::HashFailed);
  return std::string(out);
}

bool checkPasswordBlocking(std::string_view hash, std::string_view password) {
  if (!isBcryptHash(hash) || hasNul(hash) || hasNul(password)) return false;
  auto data = std::make_unique<crypt_data>();
  const std::string setting(hash), phrase(password);
  const char* out = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof *data);
  if (out == nullptr || out[0] == '*') return false;
  const std::size_t n = std::strlen(out);
  if (n != hash.size()) return false;
  // The comparison takes the same time wherever the two differ.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(out[i] ^ hash[i]);
  return diff == 0;
}

boost::asio::awaitable<std::expected<std::string, HashError>> hashPassword(std::string password) {
  std::expected<std::string, HashError> result = std::unexpected(HashError::HashFailed);
  std::function<void()> work = [&result, &password] { result = hashPasswordBlocking(password); };
  co_await runtime::runOnCpuPool(std::move(work));
  co_return result;
}

boost::asio::awaitable<bool> checkPassword(std::string hash, std::string password) {
  bool ok = false;
  std::function<void()> work = [&ok, &hash, &password] { ok = checkPasswordBlocking(hash, password); };
  co_await runtime::runOnCpuPool(std::move(work));
  co_return ok;
}

std::string sessionCookie(std::string_view token, std::chrono::system_clock::time_point expires, bool secure) {
  http::SetCookie c;
  c.name = std::string(kSessionCookie);
  c.value = std::string(token);
  c.expires = expires;
  c.secure = secure;
  return http::formatSetCookie(c);
}

std::string clearingCookie() {
  http::SetCookie c;
  c.name = std::string(kSessionCookie);
  c.maxAge = 0;
  return http::formatSetCookie(c);
}

namespace {

using foundation::writeErr;
using foundation::writeRedirect;
using UserHandlerPtr = std::shared_ptr<const UserHandler>;

// Now plus the session lifetime, saturating instead of overflowing.
std::chrono::system_clock::time_point sessionExpiry(std::chrono::nanoseconds ttl) {
  using Clock = std::chrono::system_clock;
  const auto now = Clock::now();
  const auto ttlTicks = std::chrono::duration_cast<Clock::duration>(ttl);
  if (ttlTicks > Clock::duration::zero() && now > Clock::time_point::max() - ttlTicks) return Clock::time_point::max();
  if (ttlTicks < Clock::duration::zero() && now < Clock::time_point::min() - ttlTicks) return Clock::time_point::min();
  return now + ttlTicks;
}

// The path is tested as the router matched it, unescaped ("/%61pi/me" is the
// API's "/api/me").
bool isApiPath(const Request& req) { return req.decodedPath().starts_with("/api"); }

// No signed-in user: API paths get the JSON 401, pages go to the login page.
void refuseAnonymous(const Request& req, Response& res) {
  if (isApiPath(req)) {
    writeErr(res, 401, "authentication required");
  } else {
    writeRedirect(res, 303, "/login");
  }
}

// Which credentials a guarded route takes.
enum class Credentials {
  SessionOrToken,  // API paths: a Bearer header, when present, alone decides
  SessionOnly,     // a Bearer header, when present, means no user
};

// The signed-in user, or none; `undecided` when the database could not be
// asked who it is.
struct RequestUser {
  std::optional<User> user;
  bool undecided = false;
};

awaitable<RequestUser> cookieUser(Api* s, Request& req, Response& res) {
  auto session = co_await s->currentSession(req, res);
  co_return RequestUser{std::move(session.user), session.undecided};
}

awaitable<RequestUser> requestUser(Api* s, Request& req, Response& res, Credentials accepted) {
  // Pages never look at the header: a browser sends no Bearer token.
  if (!isApiPath(req)) co_return co_await cookieUser(s, req, res);
  const auto bearer = bearerCredential(req);
  if (!bearer) co_return co_await cookieUser(s, req, res);
  if (accepted == Credentials::SessionOnly) co_return RequestUser{};
  auto token = co_await s->tokenUser(*bearer);
  if (!token) co_return RequestUser{std::nullopt, true};
  co_return RequestUser{std::move(*token), false};
}

awaitable<void> authGate(Api* s, UserHandlerPtr h, Credentials accepted, Request& req, Response& res) {
  auto found = co_await requestUser(s, req, res, accepted);
  if (!found.user) {
    // With FAULT_STATUS=http a database that could not be asked is not taken
    // for an answer: the client is told to try again, not signed out.
    if (found.undecided) {
      if (isApiPath(req) ? foundation::answerUndecided(res) : foundation::answerUndecidedPlain(res)) co_return;
    }
    refuseAnonymous(req, res);
    co_return;
  }
  req.locals = found.user->ID;  // for the access log
  co_await (*h)(req, res, *found.user);
}

awaitable<void> adminGate(UserHandlerPtr h, Request& req, Response& res, const User& u) {
  if (!u.IsAdmin) {
    writeErr(res, 403, "admin access required");
    co_return;
  }
  co_await (*h)(req, res, u);
}

awaitable<void> adminPageGate(UserHandlerPtr h, Request& req, Response& res, const User& u) {
  if (!u.IsAdmin) {
    writeRedirect(res, 303, "/");
    co_return;
  }
  co_await (*h)(req, res, u);
}

UserHandlerPtr shared(UserHandler h) { return std::make_shared<const UserHandler>(std::move(h)); }

}  // namespace

awaitable<std::optional<User>> Api::currentUser(Request& req, Response& res) {
  auto session = co_await currentSession(req, res);
  co_return std::move(session.user);
}

awaitable<CookieSession> Api::currentSession(Request& req, Response& res) {
  auto session = co_await sessionFromCookies(req);
  if (session.clearCookies) addClearingCookies(res, ctx_.Config.BaseDomain);
  co_return session;
}

awaitable<bool> Api::createSession(Response& res, std::int64_t userID) {
  std::string token = crypto::randomToken();
  const auto expires = sessionExpiry(ctx_.Config.SessionTTL);
  auto inserted = co_await ctx_.Pool->exec("INSERT INTO sessions(token, user_id, expires_at) VALUES ($1, $2, $3)",
                                           token, userID, expires);
  if (!inserted) co_return false;
  res.headers.add("Set-Cookie", sessionCookie(token, expires, ctx_.Config.PublicScheme == "https"));
  co_return true;
}

http::Handler Api::requireAuth(UserHandler h) {
  UserHandlerPtr inner = shared(std::move(h));
  return [this, inner](Request& req, Response& res) {
    return authGate(this, inner, Credentials::SessionOrToken, req, res);
  };
}

http::Handler Api::requireSession(UserHandler h) {
  UserHandlerPtr inner = shared(std::move(h));
  return [this, inner](Request& req, Response& res) {
    return authGate(this, inner, Credentials::SessionOnly, req, res);
  };
}

// Administration is for the signed-in person, never for a token.
http::Handler Api::requireAdmin(UserHandler h) {
  UserHandlerPtr inner = shared(std::move(h));
  return requireSession(
      [inner](Request& req, Response& res, const User& u) { return adminGate(inner, req, res, u); });
}

http::Handler Api::requireAdminPage(UserHandler h) {
  UserHandlerPtr inner = shared(std::move(h));
  return requireAuth(
      [inner](Request& req, Response& res, const User& u) { return adminPageGate(inner, req, res, u); });
}

}  // namespace accounts
