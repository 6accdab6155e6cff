// What a user's kept versions hold on disk, and the limit on it: the bytes
// of kept versions (previews and pinned ones included) beyond what the
// current versions share with them count against HISTORY_BYTES_PER_USER.
// Deploys and restores keep versions, so they alone meet the limit: one
// that would pass it prunes the user's oldest unpinned kept versions first,
// across all their artifacts.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "foundation/context.h"
#include "platform/http/message.h"
#include "platform/pg/pg.h"
#include "store/store_error.h"

namespace store {

using http::asio::awaitable;

// The user's history limit: the one place that decides it. Without
// HISTORY_BYTES_PER_USER it is the user's quota (their own when an
// administrator gave them one).
awaitable<std::expected<std::int64_t, pg::Error>> historyLimitBytes(const foundation::Context& s, pg::Querier& q,
                                                                    std::int64_t ownerID);

// Bytes of the owner's kept versions not shared with their artifact's
// current version (a file at the same path with the same hash is shared);
// a file that several kept versions share counts once.
awaitable<std::expected<std::int64_t, pg::Error>> historyBytes(pg::Querier& q, std::int64_t ownerID);

struct KeptVersion {
  std::string ArtifactID;
  std::int64_t Version = 0;
};

// Deletes the owner's oldest kept versions that no alias points at (never
// `spare`, the version a deploy has just made) until the history fits the
// limit; the versions deleted, whose folders go once the transaction has
// committed. HistoryFull when what is left still passes it.
awaitable<std::expected<std::vector<KeptVersion>, StoreError>> fitHistory(const foundation::Context& s,
                                                                          pg::Querier& tx, std::int64_t ownerID,
                                                                          const KeptVersion& spare);

struct Usage {
  std::int64_t CurrentBytes = 0, HistoryBytes = 0, HistoryLimitBytes = 0, Versions = 0, Aliases = 0;
};
// What the owner holds: the current versions' bytes, the history's, how
// many kept versions and aliases.
awaitable<std::expected<Usage, pg::Error>> ownerUsage(const foundation::Context& s, pg::Querier& q,
                                                      std::int64_t ownerID);

}  // namespace store
