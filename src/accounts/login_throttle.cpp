/*
 * Counts failed logins in a table and judges the limits from it. checkLogin reads the wait, the
 * failure count and the account in one statement; the caller then records a failure or forgets the
 * earlier ones. All three reduce the user name with throttleName, so rows are written, counted and
 * deleted under the same key.
 */
#include "accounts/login_throttle.h"

#include <algorithm>

#include "foundation/utf8.h"

namespace accounts {

namespace {

constexpr std::size_t kMaxThrottleName = 64;

// $1 user name, $2 throttle name, $3 address, $4 window in seconds, $5 and
// $6 the offsets from the newest failure at which the limits per name and
// per address are reached. The wait is until that failure leaves the window.
constexpr std::string_view kCheckSQL = R"SQL(WITH pruned AS (
    DELETE FROM login_failures WHERE failed_at <= now() - make_interval(secs => $4)
), recent AS (
    SELECT username, failed_at FROM login_failures
    WHERE client_addr = $3 AND failed_at > now() - make_interval(secs => $4)
)
SELECT
  greatest(
    (SELECT ceil(extract(epoch FROM failed_at + make_interval(secs => $4) - now()))::bigint FROM recent
      WHERE username = $2 ORDER BY failed_at DESC OFFSET $5 LIMIT 1),
    (SELECT ceil(extract(epoch FROM failed_at + make_interval(secs => $4) - now()))::bigint FROM recent
      ORDER BY failed_at DESC OFFSET $6 LIMIT 1)),
  (SELECT count(*) FROM recent WHERE username = $2),
  u.id, u.username, u.password_hash, u.is_admin
FROM (VALUES (1)) AS one LEFT JOIN users u ON u.username = $1)SQL";

}  // namespace

std::string throttleName(std::string_view username) {
  username = username.substr(0, username.find('\0'));
  if (username.size() <= kMaxThrottleName) return std::string(username);
  std::size_t end = 0;
  // Takes whole characters while they fit: after 63 ASCII bytes a two-byte character would end at
  // 65, so the cut falls at 63.
  while (end < username.size()) {
    std::size_t n = foundation::utf8::sequenceLength(username, end);
    // A length of 0 still counts as one byte, otherwise the loop would not advance.
    if (n == 0) n = 1;
    if (end + n > kMaxThrottleName) break;
    end += n;
  }
  return foundation::utf8::sanitize(username.substr(0, end));
}

boost::asio::awaitable<std::expected<LoginCheck, pg::Error>> checkLogin(pg::Pool& db, std::string_view username,
                                                                        std::string_view address) {
  // The account is looked up by the full name, the failures by the throttle name. A limit of 10
  // gives offset 9, the tenth newest failure; with fewer there is no row, and greatest ignores the
  // NULL. The pruning delete and the counting share one snapshot, so the counting has to filter by
  // the window itself.
  auto row = co_await db.queryRow(kCheckSQL, username, throttleName(username), address, kLoginWindow.count(),
                                  kLoginFailuresPerName - 1, kLoginFailuresPerAddress - 1);
  if (!row) co_return std::unexpected(row.error());
  LoginCheck c;
  // NULL only when neither limit is reached. If the tenth newest failure is 300 seconds old, the
  // wait is 900 - 300 = 600.
  if (!row->isNull(0)) {
    c.retryAfter = std::max<std::int64_t>(1, row->int64(0));
    co_return c;
  }
  c.nameFailures = row->int64(1);
  // The one-row VALUES in the query yields a row even without an account, so a NULL id is what
  // marks an unknown name.
  if (!row->isNull(2)) {
    User u;
    u.ID = row->int64(2);
    u.Username = std::string(row->text(3));
    u.IsAdmin = row->boolean(5);
    c.user = std::move(u);
    c.passwordHash = std::string(row->text(4));
  }
  co_return c;
}

// The outcome is dropped, so a failed insert leaves this attempt uncounted and the login answer
// unchanged.
boost::asio::awaitable<void> recordLoginFailure(pg::Pool& db, std::string_view username, std::string_view address) {
  (void)co_await db.exec("INSERT INTO login_failures(username, client_addr) VALUES ($1, $2)", throttleName(username),
                         address);
}

boost::asio::awaitable<void> forgetLoginFailures(pg::Pool& db, std::string_view username, std::string_view address) {
  // A failure here leaves the rows to age out: nothing to tell the client.
  (void)co_await db.exec("DELETE FROM login_failures WHERE username = $1 AND client_addr = $2",
                         throttleName(username), address);
}

}  // namespace accounts
