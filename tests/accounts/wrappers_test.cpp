// The access wrappers when there is no signed-in user: no cookie, an empty
// one, or a database that cannot answer the lookup.
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "accounts/api.h"

namespace {

namespace asio = boost::asio;

struct Outcome {
  int status = 0;
  std::string body, location;
  bool innerRan = false;
};

// Holds its own copy of the handler while it runs; the request and response are references, so the
// caller keeps both until io.run() has returned.
asio::awaitable<void> call(http::Handler h, http::Request& req, http::Response& res) { co_await h(req, res); }

TEST(AccessWrappers, NoUserIsRefused) {
  asio::io_context io;
  foundation::Config cfg;
  cfg.BaseDomain = "quorvel.test";
  cfg.PublicScheme = "http";
  cfg.Port = "8080";
  // Nothing listens on port 1: every lookup fails at once.
  auto pool = pg::Pool::create(io.get_executor(), "postgres://postgres@127.0.0.1:1/x?connect_timeout=2");
  // Making the pool must succeed although no server answers, so that the failure comes up in the
  // lookup a wrapper makes.
  ASSERT_TRUE(pool.has_value());
  foundation::Context ctx(cfg, *pool);
  accounts::Api api(ctx);

  enum Wrapper { Auth, Admin, AdminPage };
  struct Case {
    const char* name;
    Wrapper wrapper;
    std::string path, cookie;
    int status;
    std::string location;  // for 303
  };
  const std::string token = "quorvel_session=" + std::string(64, 'a');
  // The path decides the form of the refusal: 401 when it begins with "/api", otherwise 303 to the
  // login page. "/apix" therefore gets 401, and so does "/%61pi/me", since %61 is the letter a.
  const Case cases[] = {
      {"api, no cookie", Auth, "/api/me", "", 401, ""},
      {"api, empty cookie", Auth, "/api/me", "quorvel_session=", 401, ""},
      {"api, database down", Auth, "/api/me", token, 401, ""},
      {"prefix is four characters", Auth, "/apix", token, 401, ""},
      {"api path written with escapes", Auth, "/%61pi/me", "", 401, ""},
      {"page, no cookie", Auth, "/", "", 303, "/login"},
      {"page, database down", Auth, "/artifacts/x", token, 303, "/login"},
      {"admin api, database down", Admin, "/api/admin/users", token, 401, ""},
      {"admin page, no cookie", AdminPage, "/admin", "", 303, "/login"},
      {"admin page, database down", AdminPage, "/admin", token, 303, "/login"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new flag for each case, shared with the handler: the wrapper may copy the handler, and its
    // copies must all set the same flag.
    auto ran = std::make_shared<bool>(false);
    accounts::UserHandler inner = [ran](http::Request&, http::Response&,
                                        const accounts::User&) -> asio::awaitable<void> {
      *ran = true;
      co_return;
    };
    http::Handler h = c.wrapper == Auth    ? api.requireAuth(inner)
                      : c.wrapper == Admin ? api.requireAdmin(inner)
                                           : api.requireAdminPage(inner);
    http::Request req;
    req.method = "GET";
    req.path = c.path;
    // An empty string here means no Cookie header at all, which differs from the row that sends
    // "quorvel_session=" with an empty value.
    if (!c.cookie.empty()) req.headers.add("Cookie", c.cookie);
    http::Response res;
    asio::co_spawn(io, call(h, req, res), asio::detached);
    // A run() that ended for lack of work leaves the context stopped, and the next run() would
    // return at once without starting the coroutine. Before the first case the call changes
    // nothing.
    io.restart();
    io.run();
    // The refusal has to come instead of the inner handler; a right status alone would not show
    // that the handler was kept from running.
    EXPECT_FALSE(*ran);
    EXPECT_EQ(res.status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(res.body, "{\"error\":\"authentication required\"}\n");
    } else {
      EXPECT_EQ(res.headers.get("Location"), c.location);
    }
  }
  (*pool)->close();
}

}  // namespace
