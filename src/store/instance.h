// This instance's row in `instances`: its id names its staging folder, and
// its lease, renewed while it runs, tells other instances that its
// placements and staged files are still its own. A lease is judged by the
// database's clock alone, so the hosts' clocks need not agree.
//
// A lease rather than a session lock: it outlives a database restart or a
// network blip shorter than the lease, needs no connection of its own, and
// works through connection poolers. The price is that a crashed instance's
// leftovers wait until its lease lapses.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "platform/pg/pg.h"

namespace store {

// A new instance with a lease of `lease` from now; its id. A staging folder
// that an earlier holder of the id left (a database restored from a backup
// gives ids out again) is removed.
boost::asio::awaitable<std::expected<std::int64_t, pg::Error>> registerInstance(pg::Querier& db,
                                                                                const std::string& dataDir,
                                                                                std::chrono::seconds lease);

// Extends the lease to `lease` from now; false when it had already lapsed
// (another instance may have recovered the placements and swept the
// folder): the instance must then register anew.
boost::asio::awaitable<std::expected<bool, pg::Error>> renewLease(pg::Querier& db, std::int64_t id,
                                                                  std::chrono::seconds lease);

}  // namespace store
