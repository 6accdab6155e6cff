// The answers of an API handler whose database failed it: the 500 that
// every route gives, and the transaction that a handler begins or answers.
#pragma once

#include <optional>

#include "platform/http/message.h"
#include "platform/pg/pg.h"

namespace foundation {

// 500 {"error":"database error"}.
void writeDatabaseError(http::Response& res);

// A transaction on `pool`; none, after answering writeDatabaseError, when it
// cannot begin. Dropped without commit, it rolls back.
http::asio::awaitable<std::optional<pg::Tx>> beginOrAnswer(pg::Pool& pool, http::Response& res);

}  // namespace foundation
