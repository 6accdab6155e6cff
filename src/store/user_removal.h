// Removing a user: the rows in one transaction (the account, its sessions,
// tokens, artifacts and the signup link it used), then the artifacts'
// folders. The transaction also writes each artifact's id to
// `folder_removals`, deleted once its folders are gone: a crash between the
// commit and the removal leaves the names for the next recovery pass, so no
// row ever names a missing folder and no folder outlives its row for long
// (and none is served meanwhile: the host query needs the row).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/pg/pg.h"

namespace store {

enum class RemovalRefused {
  NoSuchUser,
  LastAdmin,  // the user is the last active administrator
};

// The rows of user `userID`, on `tx` (which the caller commits): the ids of
// the artifacts whose folders are to go, or why nothing was done.
boost::asio::awaitable<std::expected<std::vector<std::string>, std::variant<RemovalRefused, pg::Error>>> removeUserRows(
    pg::Querier& tx, std::int64_t userID);

// After the commit: the folders of `artifactIDs`, then their names in
// `folder_removals`. Idempotent; several instances may do it at once.
boost::asio::awaitable<void> removeArtifactFolders(pg::Pool& db, std::string dataDir,
                                                   std::vector<std::string> artifactIDs);

// Every name left in `folder_removals` (by a process that stopped before it
// removed the folders): the recovery pass's part. Each one is logged.
boost::asio::awaitable<void> removeLeftFolders(pg::Pool& db, std::string dataDir);

}  // namespace store
