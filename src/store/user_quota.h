// The storage quota a user's figures and checks are held to: the user's own
// (users.quota_bytes, set by an administrator) or, without one,
// USER_QUOTA_BYTES. Every quota figure and check asks here.
#pragma once

#include <cstdint>
#include <expected>

#include "foundation/context.h"
#include "platform/http/message.h"
#include "platform/pg/pg.h"

namespace store {

// The quota of user `userID` in bytes; USER_QUOTA_BYTES for a user without
// an override (or without a row).
http::asio::awaitable<std::expected<std::int64_t, pg::Error>> userQuotaBytes(const foundation::Context& s,
                                                                             pg::Querier& q, std::int64_t userID);

}  // namespace store
