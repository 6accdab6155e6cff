// The handlers that the foundation owns: the health and readiness checks,
// the built-in static files and the catch-all.
#include <cerrno>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/embedded.h"
#include "foundation/http_util.h"
#include "foundation/mime.h"
#include "foundation/server.h"
#include "foundation/util.h"
#include "platform/http/file_responder.h"
#include "platform/http/html.h"

namespace foundation {

namespace {

constexpr std::string_view kStaticPrefix = "/static/";
constexpr std::string_view kStaticFolder = "static/";

std::string staticListing() {
  std::string page = "<!doctype html>\n<meta charset=\"utf-8\">\n<title>/static/</title>\n<pre>\n";
  for (const auto& f : embedded::files()) {
    if (!f.path.starts_with(kStaticFolder)) continue;
    std::string_view name = f.path.substr(kStaticFolder.size());
    page += "<a href=\"";
    http::appendHtmlEscaped(page, name);
    page += "\">";
    http::appendHtmlEscaped(page, name);
    page += "</a>\n";
  }
  page += "</pre>\n";
  return page;
}

// Whether a file can be created in the data folder: creates the folder if
// need be (as the first upload would), then creates and removes an empty
// file of a name no other instance uses. Nothing is written into it, so a
// full disk still counts as ready: reads go on working there.
bool dataDirWritable(const std::string& dataDir) {
  if (::mkdir(dataDir.c_str(), 0755) != 0 && errno != EEXIST) return false;
  const std::string probe = dataDir + "/.ready-" + randomToken();
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return ::unlink(probe.c_str()) == 0 || errno == ENOENT;
}

}  // namespace

awaitable<void> Server::readyz(Request&, Response& res) {
  if (draining.load(std::memory_order_relaxed)) {
    writePlainError(res, 503, "draining");
    co_return;
  }
  auto ping = co_await db->ping();
  if (!ping) {
    writePlainError(res, 503, "database unreachable");
    co_return;
  }
  if (!dataDirWritable(cfg.DataDir)) {
    writePlainError(res, 503, "data folder not writable");
    co_return;
  }
  res.status = 200;
  res.headers.set("Content-Type", "text/plain; charset=utf-8");
  res.body = "ok";
}

awaitable<void> Server::healthz(Request&, Response& res) {
  auto ping = co_await db->ping();
  if (!ping) {
    writePlainError(res, 503, "database unreachable");
    co_return;
  }
  res.status = 200;
  res.headers.set("Content-Type", "text/plain; charset=utf-8");
  res.body = "ok";
}

awaitable<void> Server::serveStatic(Request& req, Response& res) {
  std::string path = req.decodedPath();
  std::string_view rest = path;
  if (rest.starts_with(kStaticPrefix)) rest.remove_prefix(kStaticPrefix.size());

  if (rest.empty()) {
    static const std::string kListing = staticListing();
    res.status = 200;
    res.headers.set("Content-Type", "text/html; charset=utf-8");
    res.body = kListing;
    co_return;
  }

  std::string name = std::string(kStaticFolder) + std::string(rest);
  auto data = embedded::find(name);
  if (!data) {
    writePlainError(res, 404, "404 page not found");
    co_return;
  }
  http::FileContent content;
  content.bytes = *data;
  content.size = static_cast<std::int64_t>(data->size());
  http::serveContent(req, res, mimeTypeFor(name), std::move(content));
}

awaitable<void> Server::notFound(Request&, Response& res) {
  writePlainError(res, 404, "not found");
  co_return;
}

}  // namespace foundation
