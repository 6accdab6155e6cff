// The server-rendered pages: who may see a page and the data it is rendered
// with. The pages behind a sign-in wrapper (accounts::Api) are handed the
// signed-in user; the login and signup pages look for one themselves.
#pragma once

#include "accounts/api.h"
#include "foundation/context.h"
#include "platform/http/message.h"

namespace pages {

using accounts::User;
using http::Request;
using http::Response;
using http::asio::awaitable;

class Pages {
 public:
  Pages(foundation::Context& ctx, accounts::Api& accounts) : ctx_(ctx), accounts_(accounts) {}

  awaitable<void> pageDashboard(Request& req, Response& res, const User& user);
  awaitable<void> pageLogin(Request& req, Response& res);
  awaitable<void> pageSignup(Request& req, Response& res);
  awaitable<void> pageArtifact(Request& req, Response& res, const User& user);
  awaitable<void> pageAdmin(Request& req, Response& res, const User& user);
  awaitable<void> pageTokens(Request& req, Response& res, const User& user);
  // The signed-in user's password and sessions (account_page.cpp).
  awaitable<void> pageAccount(Request& req, Response& res, const User& user);

 private:
  foundation::Context& ctx_;
  accounts::Api& accounts_;
};

}  // namespace pages
