#include "app/api_docs.h"

#include <span>
#include <string_view>

#include "foundation/embedded.h"
#include "foundation/http_util.h"
#include "platform/http/file_responder.h"

namespace app {

namespace api_docs {
// Generated at build time (cmake/api_docs.cmake): "openapi.json", "api.html".
std::span<const embedded::File> files();
}  // namespace api_docs

namespace {

http::asio::awaitable<void> serveDocument(http::Request& req, http::Response& res, std::string_view name,
                                          std::string_view contentType) {
  for (const auto& f : api_docs::files()) {
    if (f.path != name) continue;
    http::FileContent content;
    content.bytes = f.data;
    content.size = static_cast<std::int64_t>(f.data.size());
    http::serveContent(req, res, contentType, std::move(content));
    co_return;
  }
  foundation::writePlainError(res, 404, "not found");
}

}  // namespace

http::asio::awaitable<void> serveOpenAPI(http::Request& req, http::Response& res) {
  return serveDocument(req, res, "openapi.json", "application/json; charset=utf-8");
}

// The generated page inlines its scripts and styles and runs workers from
// blobs; the generator also names an image of its maker's on another host,
// which this keeps the browser from fetching, as everything else from
// elsewhere.
constexpr std::string_view kReferencePolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline' blob:; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; font-src 'self' data:; worker-src 'self' blob:; connect-src 'self'; "
    "frame-ancestors 'none'";

http::asio::awaitable<void> serveAPIReference(http::Request& req, http::Response& res) {
  res.headers.set("Content-Security-Policy", kReferencePolicy);
  return serveDocument(req, res, "api.html", "text/html; charset=utf-8");
}

}  // namespace app
