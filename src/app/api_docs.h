// The API description built into the executable: the document itself and
// its reference page, the same for everyone.
#pragma once

#include "platform/http/message.h"

namespace app {

// GET /api/openapi.json: docs/openapi.yaml as JSON.
http::asio::awaitable<void> serveOpenAPI(http::Request& req, http::Response& res);
// GET /docs/api: the reference page rendered from it.
http::asio::awaitable<void> serveAPIReference(http::Request& req, http::Response& res);

}  // namespace app
