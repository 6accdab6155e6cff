// Path cleaning and route matching over the service's route table: a cleaned
// path is canonical and its own cleaning, a redirect leads somewhere that is
// answered without another redirect, and a wildcard never takes an empty or
// slash-crossing piece of the raw path. Input: the method, a blank, the path.
#include <cstdint>
#include <string>

#include "check.h"
#include "platform/http/router.h"

namespace {

http::Handler noop() {
  return [](http::Request&, http::Response&) -> http::asio::awaitable<void> { co_return; };
}

const http::Router& table() {
  static const http::Router r = [] {
    http::Router t;
    for (const char* p :
         {"GET /healthz", "GET /{$}", "GET /login", "GET /signup", "GET /artifacts/{id}", "GET /admin", "GET /tokens", "GET /static/",
          "POST /api/login", "POST /api/logout", "GET /api/me", "POST /api/signup", "GET /api/admin/users",
          "GET /api/admin/signup-links", "POST /api/admin/signup-links", "DELETE /api/admin/signup-links/{token}",
          "POST /api/tokens", "GET /api/tokens", "DELETE /api/tokens/{id}", "GET /api/quota", "GET /api/artifacts", "POST /api/artifacts", "GET /api/artifacts/{id}",
          "PATCH /api/artifacts/{id}", "DELETE /api/artifacts/{id}", "POST /api/artifacts/{id}/files",
          "DELETE /api/artifacts/{id}/files", "GET /a/{x}/b/", "/"})
      t.handle(p, noop());
    return t;
  }();
  return r;
}

// Rooted, no empty segment but a final one, no "." or "..".
bool canonical(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  std::size_t start = 1;
  while (start <= p.size()) {
    std::size_t slash = p.find('/', start);
    std::size_t end = slash == std::string_view::npos ? p.size() : slash;
    std::string_view seg = p.substr(start, end - start);
    if (seg == "." || seg == "..") return false;
    if (seg.empty() && end != p.size()) return false;
    start = end + 1;
  }
  return true;
}

boost::asio::awaitable<int> serveOnce(const http::Router& t, http::Request& req, http::Response& res) {
  co_await t.serve(req, res);
  co_return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t blank = in.find(' ');
  std::string method(in.substr(0, blank));
  std::string path(blank == std::string_view::npos ? std::string_view{} : in.substr(blank + 1));

  std::string cleaned = http::cleanURLPath(path);
  FUZZ_CHECK(canonical(cleaned));
  FUZZ_CHECK(http::cleanURLPath(cleaned) == cleaned);
  FUZZ_CHECK(cleaned.size() <= path.size() + 1);
  if (canonical(path)) FUZZ_CHECK(cleaned == path);

  const auto& r = table();
  auto m = r.match(method, path);
  switch (m.kind) {
    case http::Router::Match::Redirect: {
      FUZZ_CHECK(m.location != path);
      FUZZ_CHECK(canonical(m.location));
      FUZZ_CHECK(m.location.find('\\') == std::string::npos);  // a browser reads "/\host" as "//host"
      auto next = r.match(method, m.location);
      FUZZ_CHECK(next.kind == http::Router::Match::Route);
      break;
    }
    case http::Router::Match::Route:
      FUZZ_CHECK(m.handler != nullptr);
      FUZZ_CHECK(canonical(path));
      for (const auto& [name, value] : m.params) FUZZ_CHECK(!value.empty());
      break;
    case http::Router::Match::None:
      FUZZ_CHECK(!"the catch-all answers every path");
  }

  // The whole decision through serve(), query kept on redirects.
  http::Request req;
  req.method = method;
  req.path = path;
  req.target = path + "?q=1";
  req.query = "q=1";
  http::Response res;
  static boost::asio::io_context io;
  fuzz::runAwaitable(io, serveOnce(r, req, res));
  if (m.kind == http::Router::Match::Redirect && (path.empty() || path.front() == '/')) {
    FUZZ_CHECK(res.status == 301);
    FUZZ_CHECK(res.headers.get("Location").value_or("") == m.location + "?q=1");
  }
  return 0;
}
