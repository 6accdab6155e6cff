// The storage quota a user's figures and checks are held to: the user's own
// (users.quota_bytes, set by an administrator) or, without one,
// USER_QUOTA_BYTES. Every quota figure and check asks here.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "foundation/context.h"
#include "platform/http/message.h"
#include "platform/pg/pg.h"

namespace store {

// The same as an SQL expression, for a statement that reads more besides:
// the user's id is its parameter $`idParam`, USER_QUOTA_BYTES $`defaultParam`.
std::string userQuotaSQL(int idParam, int defaultParam);

// The quota of user `userID` in bytes; USER_QUOTA_BYTES for a user without
// an override (or without a row).
http::asio::awaitable<std::expected<std::int64_t, pg::Error>> userQuotaBytes(const foundation::Context& s,
                                                                             pg::Querier& q, std::int64_t userID);

}  // namespace store
