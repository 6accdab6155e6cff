// The short read-only lookups that every public GET and signed-in request
// makes (an artifact's existence, a session): on a read replica when one is
// configured, with the primary behind it. Replication lags, so whatever the
// replica does not find is asked of the primary: a new artifact or a new
// login is never refused for it. What the replica still finds after the
// primary lost it (a deleted artifact, a signed-out session) lasts as long
// as the lag.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/pg/pg.h"

namespace foundation {

class ReplicaReads {
 public:
  // Whether a result holds what was looked for.
  using Found = std::function<bool(const pg::Result&)>;
  enum class Batching {
    Pipelined,  // sent with the other such lookups of the event loop (Pool::runPipelined)
    Alone,
  };

  // `replica` may be null: then every lookup goes to the primary.
  ReplicaReads(std::shared_ptr<pg::Pool> primary, std::shared_ptr<pg::Pool> replica)
      : primary_(std::move(primary)), replica_(std::move(replica)) {}

  // The replica's answer when it found something, else the primary's.
  pg::asio::awaitable<std::expected<pg::Result, pg::Error>> lookup(std::string_view sql, std::vector<pg::Param> params,
                                                                   const Found& found, Batching batching);
  struct Answer {
    pg::Result result;
    // Read on the primary: current as of the query, where the replica's may lag.
    bool primary = false;
  };
  // lookup(), saying where the answer was read.
  pg::asio::awaitable<std::expected<Answer, pg::Error>> lookupFrom(std::string_view sql, std::vector<pg::Param> params,
                                                                   const Found& found, Batching batching);

 private:
  bool replicaResting() const;

  std::shared_ptr<pg::Pool> primary_;
  std::shared_ptr<pg::Pool> replica_;
  // After a failure the replica is left alone for a while (steady clock, in
  // its ticks): an unreachable one would otherwise cost every lookup a
  // connection attempt before the primary is asked.
  std::atomic<std::int64_t> restUntil_{0};
};

}  // namespace foundation
