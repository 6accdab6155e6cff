/*
 * Answers an owner's requests to list, add, verify and delete the custom domains of an artifact.
 * Each handler first gets the artifact through ownedArtifact and ends when there is none, then
 * works on its rows and turns the outcome into a status and JSON. Where a result can both fail and
 * find nothing, the order of the tests matters: a missing outer value is a database error, an
 * empty or false inner one a 404.
 */
#include "hosting/domain_api.h"

#include <string>

#include "foundation/database_answers.h"
#include "foundation/http_util.h"
#include "hosting/domain_names.h"
#include "hosting/host.h"
#include "store/artifacts.h"

namespace hosting {

namespace {

using foundation::writeErr;
using foundation::writeJSON;

void domainNotFound(http::Response& res) { writeErr(res, 404, "domain not found"); }

}  // namespace

http::asio::awaitable<void> DomainApi::apiListDomains(Request& req, Response& res, const User& user) {
  auto a = co_await store::ownedArtifact(ctx_, req, res, user.ID);
  if (!a) co_return;
  auto list = co_await artifactDomains(*ctx_.Pool, a->ID);
  if (!list) {
    foundation::writeDatabaseError(res);
    co_return;
  }
  text::JsonWriter w;
  w.beginObject().key("domains").beginArray();
  for (const auto& d : *list) writeDomainJSON(w, d);
  w.endArray().endObject();
  writeJSON(res, 200, w);
}

http::asio::awaitable<void> DomainApi::apiAddDomain(Request& req, Response& res, const User& user) {
  auto a = co_await store::ownedArtifact(ctx_, req, res, user.ID);
  if (!a) co_return;
  std::string given;
  const foundation::JsonField fields[] = {{"domain", &given}};
  if (!co_await foundation::decodeJSON(req, res, fields)) co_return;
  const std::string name = normalDomainName(given);
  const foundation::Config& cfg = ctx_.Config;
  if (auto problem = domainNameProblem(name, cfg.BaseDomain, cfg.ArtifactBase())) {
    writeErr(res, 400, "invalid domain: " + *problem);
    co_return;
  }
  // VerifyDomains sets the state of a new row: true stores it pending, false stores it active with
  // no DNS look.
  auto added = co_await addDomain(*ctx_.Pool, a->ID, name, cfg.VerifyDomains, cfg.MaxDomainsPerArtifact);
  if (!added) {
    foundation::writeDatabaseError(res);
    co_return;
  }
  switch (added->Outcome) {
    case AddOutcome::InUse:
      writeErr(res, 409, "domain already in use");
      co_return;
    case AddOutcome::TooMany:
      writeErr(res, 413, "too many domains (limit " + std::to_string(cfg.MaxDomainsPerArtifact) + ")");
      co_return;
    case AddOutcome::Existing:
      writeJSON(res, 200, domainReply(added->Row));
      co_return;
    case AddOutcome::Added:
      // The name may be cached as serving nothing, which would hide a row that was added active.
      host_.domainChanged(name);
      writeJSON(res, 201, domainReply(added->Row));
      co_return;
  }
}

http::asio::awaitable<void> DomainApi::apiVerifyDomain(Request& req, Response& res, const User& user) {
  auto a = co_await store::ownedArtifact(ctx_, req, res, user.ID);
  if (!a) co_return;
  auto found = co_await findDomain(*ctx_.Pool, a->ID, normalDomainName(req.param("name")));
  if (!found) {
    foundation::writeDatabaseError(res);
    co_return;
  }
  if (!*found) {
    domainNotFound(res);
    co_return;
  }
  // An active name is answered as stored, without another DNS look.
  if ((*found)->Status == "active") {
    writeJSON(res, 200, domainReply(**found));
    co_return;
  }
  auto checked = co_await checkDomain(ctx_, host_, **found);
  if (!checked) {
    foundation::writeDatabaseError(res);
    co_return;
  }
  // The row can be deleted while the DNS lookup runs, so it may be gone although it was found
  // above.
  if (!*checked) {
    domainNotFound(res);
    co_return;
  }
  // A look that did not verify the name is a 200 too: the domain is then still pending and
  // last_error says why.
  writeJSON(res, 200, domainReply(**checked));
}

http::asio::awaitable<void> DomainApi::apiDeleteDomain(Request& req, Response& res, const User& user) {
  auto a = co_await store::ownedArtifact(ctx_, req, res, user.ID);
  if (!a) co_return;
  const std::string name = normalDomainName(req.param("name"));
  auto removed = co_await removeDomain(*ctx_.Pool, a->ID, name);
  if (!removed) {
    foundation::writeDatabaseError(res);
    co_return;
  }
  if (!*removed) {
    domainNotFound(res);
    co_return;
  }
  host_.domainChanged(name);
  foundation::writeOK(res);
}

}  // namespace hosting
