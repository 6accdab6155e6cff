/*
 * Answers /static/ from files embedded in the program: the part of the decoded path behind the URL
 * prefix is put behind the embedded folder's name and looked up, so /static/app.css becomes
 * static/app.css. An empty rest gets an HTML listing, an unknown name a plain 404.
 */
#include "app/static_files.h"

#include <string>
#include <string_view>

#include "foundation/embedded.h"
#include "foundation/http_util.h"
#include "platform/http/file_responder.h"
#include "platform/http/html.h"
#include "platform/http/mime.h"

namespace app {

namespace {

constexpr std::string_view kStaticPrefix = "/static/";
constexpr std::string_view kStaticFolder = "static/";

std::string staticListing() {
  std::string page = "<!doctype html>\n<meta charset=\"utf-8\">\n<title>/static/</title>\n<pre>\n";
  for (const auto& f : embedded::files()) {
    if (!f.path.starts_with(kStaticFolder)) continue;
    std::string_view name = f.path.substr(kStaticFolder.size());
    // The link is relative to /static/, so the name without its folder is enough; it is escaped
    // once for the attribute and once for the text.
    page += "<a href=\"";
    http::appendHtmlEscaped(page, name);
    page += "\">";
    http::appendHtmlEscaped(page, name);
    page += "</a>\n";
  }
  page += "</pre>\n";
  return page;
}

}  // namespace

http::asio::awaitable<void> serveStatic(http::Request& req, http::Response& res) {
  std::string path = req.decodedPath();
  std::string_view rest = path;
  if (rest.starts_with(kStaticPrefix)) rest.remove_prefix(kStaticPrefix.size());

  if (rest.empty()) {
    // Built at the first request for it and kept, as the embedded files do not change while the
    // process runs.
    static const std::string kListing = staticListing();
    res.status = 200;
    res.headers.set("Content-Type", "text/html; charset=utf-8");
    res.body = kListing;
    co_return;
  }

  std::string name = std::string(kStaticFolder) + std::string(rest);
  auto data = embedded::find(name);
  if (!data) {
    foundation::writePlainError(res, 404, "404 page not found");
    co_return;
  }
  http::FileContent content;
  content.bytes = *data;
  content.size = static_cast<std::int64_t>(data->size());
  http::serveContent(req, res, http::mimeTypeFor(name), std::move(content));
}

}  // namespace app
