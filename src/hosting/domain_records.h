// The rows of artifact_domains: reading, adding, checking and removing the
// custom domains of an artifact, and their JSON form.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/pg/pg.h"
#include "platform/text/json.h"

namespace hosting {

struct Domain {
  std::string Name;
  std::string ArtifactID;
  std::string Status;  // "pending" or "active"
  std::string VerificationValue;
  std::chrono::system_clock::time_point CreatedAt;
  std::optional<std::chrono::system_clock::time_point> VerifiedAt;
  std::optional<std::string> LastError;
};

// {"name", "status", "verification": {"type": "TXT", "name", "value"},
//  "created_at", "verified_at", "last_error"}
void writeDomainJSON(text::JsonWriter& w, const Domain& d);
// {"domain": {...}}
std::string domainReply(const Domain& d);

enum class AddOutcome { Added, Existing, InUse, TooMany };
struct Added {
  AddOutcome Outcome = AddOutcome::Added;
  Domain Row;  // Added, Existing
};

// Adds `name` to the artifact (whose row is locked meanwhile, so that two
// adds cannot both pass the limit): active at once unless `verify`. A name
// the artifact has already is Existing; one another artifact has, InUse.
boost::asio::awaitable<std::expected<Added, pg::Error>> addDomain(pg::Pool& pool, const std::string& artifactID,
                                                                  const std::string& name, bool verify,
                                                                  std::int64_t limit);
boost::asio::awaitable<std::expected<std::vector<Domain>, pg::Error>> artifactDomains(pg::Querier& q,
                                                                                      const std::string& artifactID);
boost::asio::awaitable<std::expected<std::optional<Domain>, pg::Error>> findDomain(pg::Querier& q,
                                                                                   const std::string& artifactID,
                                                                                   const std::string& name);
// Whether the artifact had the name.
boost::asio::awaitable<std::expected<bool, pg::Error>> removeDomain(pg::Querier& q, const std::string& artifactID,
                                                                    const std::string& name);

// A check's outcome written to the row it was made for (the same name,
// artifact and value, still pending): active when `error` is empty, else
// still pending with it. The row as it is afterwards; nothing when it went.
boost::asio::awaitable<std::expected<std::optional<Domain>, pg::Error>> recordCheck(
    pg::Querier& q, const Domain& checked, const std::optional<std::string>& error);

// Claims up to `limit` pending names that no instance has checked within
// `interval`, marking them checked now: every instance may ask, and each
// name is handed to one of them once per interval.
boost::asio::awaitable<std::expected<std::vector<Domain>, pg::Error>> claimDueDomains(pg::Querier& q,
                                                                                      std::chrono::seconds interval,
                                                                                      int limit);

}  // namespace hosting
