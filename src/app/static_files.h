// The built-in static files (web/static), served the same for everyone.
#pragma once

#include "platform/http/message.h"

namespace app {

// GET /static/...: one of the files, or at /static/ a listing of them.
http::asio::awaitable<void> serveStatic(http::Request& req, http::Response& res);

}  // namespace app
