// The custom domains of an artifact: the owner's API (behind a sign-in
// wrapper), and the background checks that activate pending names.
#pragma once

#include "accounts/api.h"
#include "foundation/context.h"
#include "hosting/domain_checks.h"
#include "platform/http/message.h"

namespace hosting {

class Host;

class DomainApi {
 public:
  DomainApi(foundation::Context& ctx, Host& host) : ctx_(ctx), host_(host), checker_(ctx, host) {}

  using Request = http::Request;
  using Response = http::Response;
  using User = accounts::User;

  // GET /api/artifacts/{id}/domains: {"domains": [...]}
  http::asio::awaitable<void> apiListDomains(Request& req, Response& res, const User& user);
  // POST /api/artifacts/{id}/domains {"domain": name}: 201 with the new
  // domain (200 with the artifact's own when it has the name already).
  http::asio::awaitable<void> apiAddDomain(Request& req, Response& res, const User& user);
  // POST /api/artifacts/{id}/domains/{name}/verify: looks now; 200 with the domain.
  http::asio::awaitable<void> apiVerifyDomain(Request& req, Response& res, const User& user);
  // DELETE /api/artifacts/{id}/domains/{name}
  http::asio::awaitable<void> apiDeleteDomain(Request& req, Response& res, const User& user);

  // The background checks (none with DOMAIN_VERIFICATION=none), run on `ex`.
  void startChecks(boost::asio::any_io_executor ex) { checker_.start(std::move(ex)); }
  void stopChecks() { checker_.stop(); }

 private:
  foundation::Context& ctx_;
  Host& host_;
  DomainChecker checker_;
};

}  // namespace hosting
