// The store module's handlers: quota, artifacts and their files, deploys,
// versions and settings, and the wrapper that holds an upload slot. Each
// handler runs behind a sign-in wrapper (accounts::Api), which hands it the
// signed-in user.
#pragma once

#include "accounts/api.h"
#include "foundation/context.h"
#include "platform/http/message.h"

namespace store {

using accounts::User;
using accounts::UserHandler;
using http::Request;
using http::Response;
using http::asio::awaitable;

class Api {
 public:
  explicit Api(foundation::Context& ctx) : ctx_(ctx) {}

  // Runs `h` holding one of the signed-in user's upload slots; with none
  // free, answers 429.
  UserHandler limitUploads(UserHandler h);

  awaitable<void> apiQuota(Request& req, Response& res, const User& user);
  awaitable<void> apiListArtifacts(Request& req, Response& res, const User& user);
  awaitable<void> apiCreateArtifact(Request& req, Response& res, const User& user);
  awaitable<void> apiGetArtifact(Request& req, Response& res, const User& user);
  awaitable<void> apiRenameArtifact(Request& req, Response& res, const User& user);
  awaitable<void> apiDeleteArtifact(Request& req, Response& res, const User& user);
  awaitable<void> apiAddFiles(Request& req, Response& res, const User& user);
  awaitable<void> apiDeleteFile(Request& req, Response& res, const User& user);
  awaitable<void> apiManifest(Request& req, Response& res, const User& user);
  awaitable<void> apiDeploy(Request& req, Response& res, const User& user);
  awaitable<void> apiDeployNew(Request& req, Response& res, const User& user);
  awaitable<void> apiListVersions(Request& req, Response& res, const User& user);
  awaitable<void> apiRestoreVersion(Request& req, Response& res, const User& user);
  awaitable<void> apiDeleteVersion(Request& req, Response& res, const User& user);
  awaitable<void> apiListAliases(Request& req, Response& res, const User& user);
  awaitable<void> apiPutAlias(Request& req, Response& res, const User& user);
  awaitable<void> apiDeleteAlias(Request& req, Response& res, const User& user);
  awaitable<void> apiUsage(Request& req, Response& res, const User& user);
  awaitable<void> apiGetSettings(Request& req, Response& res, const User& user);
  awaitable<void> apiPutSettings(Request& req, Response& res, const User& user);
  // Share links of a non-public artifact (share_links.cpp).
  awaitable<void> apiCreateShareLink(Request& req, Response& res, const User& user);
  awaitable<void> apiListShareLinks(Request& req, Response& res, const User& user);
  awaitable<void> apiDeleteShareLink(Request& req, Response& res, const User& user);
  // The rows against the data folder; behind the administrators' wrapper.
  awaitable<void> apiAdminCheck(Request& req, Response& res, const User& admin);
  // Removes a user with everything of theirs (handlers_user_delete.cpp).
  awaitable<void> apiAdminDeleteUser(Request& req, Response& res, const User& admin);

 private:
  foundation::Context& ctx_;
};

}  // namespace store
