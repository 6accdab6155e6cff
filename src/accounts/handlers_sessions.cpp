// The signed-in user's sessions: the list (each named by an id that is not
// its secret), ending one, and ending all but the one that asks. Ending a
// session deletes its row, which is all that anything tied to it looks at.
#include <charconv>
#include <optional>
#include <string>

#include "accounts/api.h"
#include "accounts/auth.h"
#include "foundation/database_answers.h"
#include "foundation/http_util.h"
#include "platform/http/cookies.h"

namespace accounts {

using foundation::writeDatabaseError;
using foundation::writeErr;
using foundation::writeJSON;
using foundation::writeOK;
using text::JsonWriter;

namespace {

// The session that signed the request in: the first cookie (session_cookies.h).
std::string currentToken(const Request& req) {
  const auto cookies = http::cookieValues(req, kSessionCookie);
  return cookies.empty() ? std::string() : cookies.front();
}

std::optional<std::int64_t> parseSessionID(std::string_view s) {
  std::int64_t id = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), id);
  if (ec != std::errc{} || end != s.data() + s.size() || id <= 0) return std::nullopt;
  return id;
}

}  // namespace

awaitable<void> Api::apiListSessions(Request& req, Response& res, const User& user) {
  auto rows = co_await ctx_.Pool->query(
      "SELECT id, created_at, expires_at, token = $2 FROM sessions WHERE user_id = $1 AND expires_at > now() "
      "ORDER BY created_at DESC, id DESC",
      user.ID, currentToken(req));
  if (!rows) {
    writeDatabaseError(res);
    co_return;
  }
  JsonWriter w;
  w.beginObject().key("sessions").beginArray();
  while (rows->next()) {
    w.beginObject();
    w.key("id").integer(rows->int64(0));
    w.key("created_at").time(rows->time(1));
    w.key("expires_at").time(rows->time(2));
    w.key("current").boolean(rows->boolean(3));
    w.endObject();
  }
  w.endArray().endObject();
  writeJSON(res, 200, w);
}

awaitable<void> Api::apiDeleteSession(Request& req, Response& res, const User& user) {
  const auto id = parseSessionID(req.param("id"));
  if (!id) {
    writeErr(res, 404, "session not found");
    co_return;
  }
  // Another user's session is as absent as a missing one.
  auto deleted = co_await ctx_.Pool->query("DELETE FROM sessions WHERE id = $1 AND user_id = $2 RETURNING token = $3",
                                           *id, user.ID, currentToken(req));
  if (!deleted) {
    writeDatabaseError(res);
    co_return;
  }
  if (!deleted->next()) {
    writeErr(res, 404, "session not found");
    co_return;
  }
  // Ending the session that asked signs this browser out.
  if (deleted->boolean(0)) res.headers.add("Set-Cookie", clearingCookie());
  writeOK(res);
}

awaitable<void> Api::apiRevokeOtherSessions(Request& req, Response& res, const User& user) {
  auto deleted = co_await ctx_.Pool->exec("DELETE FROM sessions WHERE user_id = $1 AND token <> $2", user.ID,
                                          currentToken(req));
  if (!deleted) {
    writeDatabaseError(res);
    co_return;
  }
  JsonWriter w;
  w.beginObject().key("revoked").integer(*deleted).endObject();
  writeJSON(res, 200, w);
}

}  // namespace accounts
