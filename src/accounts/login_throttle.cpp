#include "accounts/login_throttle.h"

#include <algorithm>

#include "platform/text/utf8.h"

namespace accounts {

namespace {

constexpr std::size_t kMaxThrottleName = 64;

// $1 throttle name, $2 address, $3 window in seconds. Committed on its own,
// so that the judgement of every attempt that starts after it sees the row.
// The row's ctid names it for the statements of this attempt.
constexpr std::string_view kAttemptSQL = R"SQL(WITH pruned AS (
    DELETE FROM login_failures WHERE failed_at <= now() - make_interval(secs => $3)
)
INSERT INTO login_failures(username, client_addr) VALUES ($1, $2) RETURNING ctid::text)SQL";

// $1 user name, $2 throttle name, $3 address, $4 window in seconds, $5 and
// $6 the offsets from the newest failure at which the limits per name and
// per address are reached, $7 this attempt's row, which is not among the
// rows judged and is taken back when the attempt is refused. The wait is
// until the failure that reached the limit leaves the window.
constexpr std::string_view kCheckSQL = R"SQL(WITH recent AS (
    SELECT username, failed_at FROM login_failures
    WHERE client_addr = $3 AND failed_at > now() - make_interval(secs => $4) AND ctid <> $7::tid
), verdict AS (
    SELECT greatest(
      (SELECT ceil(extract(epoch FROM failed_at + make_interval(secs => $4) - now()))::bigint FROM recent
        WHERE username = $2 ORDER BY failed_at DESC OFFSET $5 LIMIT 1),
      (SELECT ceil(extract(epoch FROM failed_at + make_interval(secs => $4) - now()))::bigint FROM recent
        ORDER BY failed_at DESC OFFSET $6 LIMIT 1)) AS wait
), taken_back AS (
    DELETE FROM login_failures
    WHERE ctid = $7::tid AND username = $2 AND client_addr = $3 AND (SELECT wait FROM verdict) IS NOT NULL
)
SELECT (SELECT wait FROM verdict), u.id, u.username, u.password_hash, u.is_admin
FROM (VALUES (1)) AS one LEFT JOIN users u ON u.username = $1 AND NOT u.disabled)SQL";

}  // namespace

std::string throttleName(std::string_view username) {
  username = username.substr(0, username.find('\0'));
  if (username.size() <= kMaxThrottleName) return std::string(username);
  std::size_t end = 0;
  while (end < username.size()) {
    std::size_t n = text::utf8::sequenceLength(username, end);
    if (n == 0) n = 1;
    if (end + n > kMaxThrottleName) break;
    end += n;
  }
  return text::utf8::sanitize(username.substr(0, end));
}

boost::asio::awaitable<std::expected<LoginCheck, pg::Error>> checkLogin(pg::Pool& db, std::string_view username,
                                                                        std::string_view address) {
  const std::string name = throttleName(username);
  auto attempt = co_await db.queryRow(kAttemptSQL, name, address, kLoginWindow.count());
  if (!attempt) co_return std::unexpected(attempt.error());
  const std::string attemptRow(attempt->text(0));
  auto row = co_await db.queryRow(kCheckSQL, username, name, address, kLoginWindow.count(), kLoginFailuresPerName - 1,
                                  kLoginFailuresPerAddress - 1, attemptRow);
  // Without a judgement the attempt stays counted: the caller refuses it.
  if (!row) co_return std::unexpected(row.error());
  LoginCheck c;
  if (!row->isNull(0)) {
    // A failure that a concurrent attempt committed after this statement's
    // now() would give one second past the window: never more than it.
    c.retryAfter = std::clamp<std::int64_t>(row->int64(0), 1, kLoginWindow.count());
    co_return c;
  }
  if (!row->isNull(1)) {
    User u;
    u.ID = row->int64(1);
    u.Username = std::string(row->text(2));
    u.IsAdmin = row->boolean(4);
    c.user = std::move(u);
    c.passwordHash = std::string(row->text(3));
  }
  co_return c;
}

boost::asio::awaitable<void> forgetLoginFailures(pg::Pool& db, std::string_view username, std::string_view address) {
  // A failure here leaves the rows to age out: nothing to tell the client.
  (void)co_await db.exec("DELETE FROM login_failures WHERE username = $1 AND client_addr = $2",
                         throttleName(username), address);
}

}  // namespace accounts
