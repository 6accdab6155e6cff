// The health and readiness checks, answered the same for everyone.
#pragma once

#include "foundation/context.h"
#include "platform/http/message.h"

namespace app {

// 200 "ok" while the database answers; 503 otherwise.
http::asio::awaitable<void> healthz(const foundation::Context& ctx, http::Request& req, http::Response& res);
// As healthz, and 503 once draining or when the data folder takes no file;
// with FAULT_STATUS=http also when it has less than MIN_FREE_BYTES free.
http::asio::awaitable<void> readyz(const foundation::Context& ctx, http::Request& req, http::Response& res);

}  // namespace app
