/*
 * Runs a read query on the replica first, and on the primary when the replica is absent, resting,
 * failing or without a match. lookup() is lookupFrom() with the origin dropped, and runOn picks
 * the pool call for the batching mode. Lookups share restUntil_, the clock tick before which the
 * replica is skipped.
 */
#include "foundation/replica_reads.h"

#include <chrono>

namespace foundation {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds kReplicaRest{5};

pg::asio::awaitable<std::expected<pg::Result, pg::Error>> runOn(pg::Pool& pool, std::string_view sql,
                                                                std::vector<pg::Param> params,
                                                                ReplicaReads::Batching batching) {
  if (batching == ReplicaReads::Batching::Pipelined) co_return co_await pool.runPipelined(sql, std::move(params));
  co_return co_await pool.run(sql, std::move(params));
}

}  // namespace

bool ReplicaReads::replicaResting() const {
  // Relaxed order is enough, as the value guards no other data.
  return Clock::now().time_since_epoch().count() < restUntil_.load(std::memory_order_relaxed);
}

pg::asio::awaitable<std::expected<pg::Result, pg::Error>> ReplicaReads::lookup(std::string_view sql,
                                                                               std::vector<pg::Param> params,
                                                                               const Found& found, Batching batching) {
  auto a = co_await lookupFrom(sql, std::move(params), found, batching);
  if (!a) co_return std::unexpected(a.error());
  co_return std::move(a->result);
}

pg::asio::awaitable<std::expected<ReplicaReads::Answer, pg::Error>> ReplicaReads::lookupFrom(
    std::string_view sql, std::vector<pg::Param> params, const Found& found, Batching batching) {
  if (replica_ && !replicaResting()) {
    // `params` is copied, not moved, because the primary may still need it.
    auto r = co_await runOn(*replica_, sql, params, batching);
    if (r && found(*r)) co_return Answer{std::move(*r), false};
    // Only an error starts the rest; a result that `found` rejects just falls through to the
    // primary.
    if (!r) restUntil_.store((Clock::now() + kReplicaRest).time_since_epoch().count(), std::memory_order_relaxed);
  }
  auto r = co_await runOn(*primary_, sql, std::move(params), batching);
  if (!r) co_return std::unexpected(r.error());
  co_return Answer{std::move(*r), true};
}

}  // namespace foundation
