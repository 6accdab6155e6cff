// The periodic deletion of expired sessions (SESSION_SWEEP_MINUTES). Every
// instance may run it at the same time as others: each batch takes only rows
// no other sweep holds, so none waits for another and none fails for it.
#pragma once

#include <cstdint>
#include <expected>

#include <boost/asio/awaitable.hpp>

#include "platform/pg/pg.h"

namespace accounts {

// Deletes the sessions that have expired, in batches; the number deleted.
boost::asio::awaitable<std::expected<std::int64_t, pg::Error>> sweepExpiredSessions(pg::Pool& db);

}  // namespace accounts
