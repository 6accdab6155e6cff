// Finishing the placements of processes that died while storing uploads.
#pragma once

#include <string>
#include <vector>

#include "foundation/db.h"
#include "platform/pg/pg.h"

namespace store {

// For each placement record in the staging folder that no live process
// holds: the replaced files are deleted if its transaction committed;
// otherwise the artifact folder is put back as it was. A record whose
// transaction is still running after ten seconds is left for the next start
// (a stop signal ends the waiting). Run at start, before serving; the texts
// returned are for the log.
boost::asio::awaitable<std::vector<std::string>> recoverPlacements(foundation::StartupContext& ctx,
                                                                   std::string dataDir, pg::Querier& db);

}  // namespace store
