/*
 * Deletes expired sessions batch by batch and sums the counts; an error ends the sweep and the sum
 * so far is not returned.
 */
#include "accounts/session_sweep.h"

namespace accounts {

namespace {

// Batches keep each statement's locks and time short.
constexpr std::int64_t kSweepBatch = 5000;

}  // namespace

boost::asio::awaitable<std::expected<std::int64_t, pg::Error>> sweepExpiredSessions(pg::Pool& db) {
  std::int64_t total = 0;
  for (;;) {
    auto deleted = co_await db.exec(
        "DELETE FROM sessions WHERE token IN (SELECT token FROM sessions WHERE expires_at <= now() LIMIT $1 "
        "FOR UPDATE SKIP LOCKED)",
        kSweepBatch);
    if (!deleted) co_return std::unexpected(deleted.error());
    total += *deleted;
    // With 12000 expired rows and no other sweep, batches delete 5000, 5000, then 2000, which
    // stops.
    if (*deleted < kSweepBatch) co_return total;
  }
}

}  // namespace accounts
