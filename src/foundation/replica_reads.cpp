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
  return Clock::now().time_since_epoch().count() < restUntil_.load(std::memory_order_relaxed);
}

pg::asio::awaitable<std::expected<pg::Result, pg::Error>> ReplicaReads::lookup(std::string_view sql,
                                                                               std::vector<pg::Param> params,
                                                                               const Found& found, Batching batching) {
  if (replica_ && !replicaResting()) {
    auto r = co_await runOn(*replica_, sql, params, batching);
    if (r && found(*r)) co_return r;
    if (!r) restUntil_.store((Clock::now() + kReplicaRest).time_since_epoch().count(), std::memory_order_relaxed);
  }
  co_return co_await runOn(*primary_, sql, std::move(params), batching);
}

}  // namespace foundation
