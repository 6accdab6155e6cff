// Requests against the running service: host dispatch, the route table's
// rules, the health check, the static files, and the HTTP server's handling
// of slow and expecting clients.
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "harness.h"

namespace {

using namespace std::chrono_literals;
using e2e::HttpResponse;
using e2e::Service;

// Reads a file of the source tree whole and in binary mode, so its bytes and length can be
// compared exactly with a response body. A file that cannot be opened gives an empty string, not
// an error; the size check in StaticFiles stops on that.
std::string readSource(const std::string& rel) {
  std::ifstream in(e2e::sourceDir() + "/" + rel, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Callers pass the message without its final newline, which is added here. The exact text matters:
// "404 page not found" comes from the artifact host and static file handlers, plain "not found"
// from the catch-all, so the body shows which one answered. An absent header fails the comparison
// like a wrong one.
void expectPlainError(const HttpResponse& r, int status, const std::string& message) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.body, message + "\n");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
}

class Routing : public e2e::ServiceSuite<Routing> {};

TEST_F(Routing, HealthCheckAnswersGetAndHead) {
  auto c = svc().client();
  auto get = c.get("/healthz");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "ok");
  EXPECT_EQ(get.header("Content-Type"), "text/plain; charset=utf-8");

  auto head = c.head("/healthz");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("Content-Type"), "text/plain; charset=utf-8");
  // The length may be left out of a HEAD answer, but if it is there it must be that of the GET
  // body: "ok", 2 bytes.
  if (auto len = head.header("Content-Length")) {
    EXPECT_EQ(*len, "2");
  }

  // Both over one kept-alive connection, and again.
  EXPECT_EQ(c.get("/healthz").body, "ok");
}

TEST_F(Routing, HostDispatch) {
  struct Case {
    std::string host;
    bool artifactHost;
  };
  const Case cases[] = {
      {"quorvel.test", false},
      {"QUORVEL.Test:8080", false},
      {"www.quorvel.test", false},
      {"a.b.quorvel.test", false},
      {"127.0.0.1", false},
      {"127.0.0.1:" + std::to_string(svc().port()), false},
      {"[::1]:8080", false},
      {"other.example", false},
      {"xquorvel.test", false},
      {".quorvel.test", false},
      {"login.quorvel.test", true},
      {"Login.QUORVEL.test:1234", true},
      {"0a1b2c3d-0000-4000-8000-00000000000a.quorvel.test", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("Host: " + c.host);
    // /healthz tells the two sides apart: the main host answers 200 there, an artifact host 404.
    auto r = svc().client(c.host).get("/healthz");
    if (c.artifactHost) {
      // The artifact server answers every path there, /healthz included.
      expectPlainError(r, 404, "404 page not found");
    } else {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "ok");
    }
  }

  // A target in absolute form names the host; the Host header beside it is ignored.
  const Case absolute[] = {
      {"login.quorvel.test", true},
      {"u@Login.quorvel.test:80", true},
      {"quorvel.test", false},
  };
  for (const auto& c : absolute) {
    for (const std::string header : {"quorvel.test", "login.quorvel.test"}) {
      SCOPED_TRACE("GET http://" + c.host + "/healthz, Host: " + header);
      e2e::RawConnection raw(svc().port());
      ASSERT_TRUE(raw.send("GET http://" + c.host + "/healthz HTTP/1.1\r\nHost: " + header + "\r\n\r\n"));
      auto r = raw.readResponse(5s);
      ASSERT_TRUE(r.has_value());
      if (c.artifactHost) {
        expectPlainError(*r, 404, "404 page not found");
      } else {
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, "ok");
      }
    }
  }
}

TEST_F(Routing, StaticFiles) {
  auto c = svc().client();

  auto bare = c.get("/static");
  EXPECT_EQ(bare.status, 301);
  EXPECT_EQ(bare.header("Location"), "/static/");
  EXPECT_EQ(c.get("/static?v=2").header("Location"), "/static/?v=2");

  auto listing = c.get("/static/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_TRUE(listing.header("Content-Type").value_or("").starts_with("text/html")) << *listing.header("Content-Type");
  // The links are relative, so they resolve to /static/app.js only when the page address ends in a
  // slash; from /static they would lead to /app.js. That is why the redirect above is needed.
  EXPECT_NE(listing.body.find("href=\"app.js\""), std::string::npos) << listing.body;
  EXPECT_NE(listing.body.find("href=\"style.css\""), std::string::npos) << listing.body;

  struct Case {
    std::string name, type;
  };
  for (const Case& f : {Case{"app.js", "text/javascript; charset=utf-8"}, Case{"style.css", "text/css; charset=utf-8"}}) {
    SCOPED_TRACE(f.name);
    const std::string want = readSource("web/static/" + f.name);
    auto r = c.get("/static/" + f.name);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), f.type);
    EXPECT_EQ(r.body, want);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(want.size()));
    EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
    // Built-in files have no modification time, hence no validators or caching headers.
    EXPECT_FALSE(r.has("Last-Modified"));
    EXPECT_FALSE(r.has("ETag"));
    EXPECT_FALSE(r.has("Cache-Control"));

    auto head = c.head("/static/" + f.name);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.header("Content-Length"), std::to_string(want.size()));

    // The range below needs bytes 1 to 3 to exist, hence at least four. Both ends of a range are
    // inclusive, so "bytes=1-3" is three bytes, the same as substr(1, 3).
    ASSERT_GE(want.size(), 4u);
    auto part = c.get("/static/" + f.name, {{"Range", "bytes=1-3"}});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.header("Content-Range"), "bytes 1-3/" + std::to_string(want.size()));
    EXPECT_EQ(part.body, want.substr(1, 3));
  }

  // A slash after a file name, another letter case and an unknown subfolder are all misses,
  // answered by the static file handler and not by the catch-all.
  for (const char* missing : {"/static/missing.js", "/static/app.js/", "/static/APP.JS", "/static/templates/x"}) {
    SCOPED_TRACE(missing);
    expectPlainError(c.get(missing), 404, "404 page not found");
  }
}

TEST_F(Routing, NonCanonicalPathsRedirect) {
  struct Case {
    std::string target, location;
  };
  // The query must come through unchanged, even a bare "y" without a value. In the last case /a
  // need not exist: the path is resolved as text.
  const Case cases[] = {
      {"//api/me", "/api/me"},
      {"/api//me", "/api/me"},
      {"//api/me?x=1&y", "/api/me?x=1&y"},
      {"/static/./app.js", "/static/app.js"},
      {"/a/../healthz", "/healthz"},
  };
  auto c = svc().client();
  for (const auto& t : cases) {
    SCOPED_TRACE(t.target);
    auto r = c.get(t.target);
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.header("Location"), t.location);
  }
}

TEST_F(Routing, CatchAllAnswersUnknownPathsAndWrongMethods) {
  struct Case {
    std::string method, target;
  };
  // A known path with the wrong method gets the same 404 as an unknown path, not a 405, and a
  // trailing slash makes a different path.
  const Case cases[] = {
      {"PUT", "/api/artifacts"},  {"POST", "/healthz"},  {"DELETE", "/healthz"},   {"GET", "/api/logout"},
      {"GET", "/api/login"},      {"GET", "/index.html"}, {"GET", "/login/"},      {"GET", "/api/artifacts/"},
      {"OPTIONS", "/"},           {"POST", "/static/app.js"}, {"GET", "/nothing/here"}, {"GET", "/healthz/"},
  };
  auto c = svc().client();
  for (const auto& t : cases) {
    SCOPED_TRACE(t.method + " " + t.target);
    expectPlainError(c.request(t.method, t.target), 404, "not found");
  }
}

TEST_F(Routing, HalfAHeaderIsCutOffWhileOthersAreServed) {
  e2e::RawConnection slow(svc().port());
  ASSERT_TRUE(slow.send("GET /healthz HTTP/1.1\r\nHost: quorvel.test\r\nX-Wait: "));

  // A second client that drips its header, a byte at a time, is cut off as well:
  // the limit is on the whole header, not on each read.
  e2e::RawConnection drip(svc().port());
  std::thread dripper([&] {
    // 251 characters at 150 ms each take over 37 s and never reach the blank line that ends a
    // header. The pauses are short, so a limit on each single read would not trip.
    const std::string header = "GET /healthz HTTP/1.1\r\nHost: quorvel.test\r\nX-Drip: " + std::string(200, 'a');
    for (char ch : header) {
      // Sending fails once the server has closed the connection, which ends the thread early.
      if (!drip.send(std::string(1, ch))) return;
      std::this_thread::sleep_for(150ms);
    }
  });

  // Meanwhile others are served.
  auto c = svc().client();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(c.get("/healthz").status, 200);
    // Dropping the connection makes each round open a new one, so the server has to accept clients
    // while the two slow ones still hang.
    c.disconnect();
    std::this_thread::sleep_for(1s);
  }

  // These are EXPECT and not ASSERT because a return before the join would destroy a running
  // thread and end the whole test program.
  EXPECT_TRUE(slow.waitClosed(20s)) << "the half-sent header was not cut off";
  EXPECT_TRUE(drip.waitClosed(20s)) << "the dripping header was not cut off";
  dripper.join();
  EXPECT_EQ(c.get("/healthz").status, 200);
}

TEST_F(Routing, ExpectContinueOnlyWhenTheHandlerReadsTheBody) {
  // A handler that answers without reading the body: no 100 Continue, the
  // final answer comes at once.
  {
    e2e::RawConnection raw(svc().port());
    ASSERT_TRUE(raw.send("POST /healthz HTTP/1.1\r\nHost: quorvel.test\r\nContent-Length: 10\r\n"
                         "Expect: 100-continue\r\n\r\n"));
    auto r = raw.readResponse(5s);
    ASSERT_TRUE(r.has_value()) << "no answer without the body";
    // No interim answer may come before the 404; the ten announced bytes are never sent.
    EXPECT_TRUE(r->interim.empty());
    EXPECT_EQ(r->status, 404);
  }

  // A handler that reads the body (login): 100 Continue before the body is sent.
  e2e::RawConnection raw(svc().port());
  const std::string body = R"({"username":"nobody","password":"wrong-password"})";
  ASSERT_TRUE(raw.send("POST /api/login HTTP/1.1\r\nHost: quorvel.test\r\nContent-Type: application/json\r\n"
                       "Content-Length: " + std::to_string(body.size()) + "\r\nExpect: 100-continue\r\n\r\n"));
  auto first = raw.readUntil("\r\n\r\n", 5s);
  ASSERT_TRUE(first.has_value()) << "nothing within 5 s of the header";
  EXPECT_TRUE(first->starts_with("HTTP/1.1 100 Continue\r\n")) << *first;
  ASSERT_TRUE(raw.send(body));
  auto r = raw.readResponse(10s);
  ASSERT_TRUE(r.has_value());
  // 401 rather than 400 or a timeout shows that the body arrived and its credentials were checked.
  EXPECT_EQ(r->status, 401);
}

// Runs on a database cluster and a service of its own, since it stops the database under the
// service.
TEST(HealthCheck, DatabaseUnreachable) {
  E2E_REQUIRE_ENV();
  e2e::PrivateCluster pg;
  e2e::ServiceOptions o;
  o.databaseURL = pg.url();
  Service svc(o);
  auto c = svc.client();
  EXPECT_EQ(c.get("/healthz").body, "ok");

  pg.stop();
  expectPlainError(c.get("/healthz"), 503, "database unreachable");
  auto head = c.head("/healthz");
  EXPECT_EQ(head.status, 503);
  EXPECT_EQ(head.body, "");
  // Not logged: a failed health check is only the caller's business.
  for (const auto& m : svc.messages()) EXPECT_TRUE(m.starts_with("listening on") || m.starts_with("=") || m.starts_with(" "));

  // The pool reconnects once the database is back.
  pg.start();
  int status = 0;
  // Up to 20 tries with 250 ms between them give the pool about five seconds, plus the time of the
  // requests. The last status is kept for the check below.
  for (int i = 0; i < 20 && status != 200; ++i) {
    status = c.get("/healthz").status;
    if (status != 200) std::this_thread::sleep_for(250ms);
  }
  EXPECT_EQ(status, 200);
  EXPECT_EQ(svc.stop(), 0);
}

}  // namespace
