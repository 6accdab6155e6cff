// Aliases: names that point at one version of an artifact, each served on
// its own host, "<name>--<artifact id>", and pinning the version it points
// at against pruning. Their rows, their JSON form and the sweep that
// deletes expired ones.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/context.h"
#include "platform/http/message.h"
#include "platform/pg/pg.h"
#include "platform/text/json.h"
#include "store/store_error.h"

namespace store {

using http::asio::awaitable;

struct Alias {
  std::string Name;
  std::int64_t Version = 0;
  pg::TimePoint CreatedAt, UpdatedAt;
  std::optional<pg::TimePoint> ExpiresAt;
};

// An alias as a request asks for it: the version it points at and, when
// given, in how many days it expires.
struct AliasRequest {
  std::string Name;
  std::int64_t Version = 0;
  std::optional<std::int64_t> ExpiresInDays;
};

inline constexpr std::int64_t kMaxAliasDays = 3650;
// Whether `days` may be an alias's lifetime (1 to kMaxAliasDays).
bool aliasDaysValid(std::int64_t days);

// "<scheme>://<name>--<id>.<artifact domain>" and "<scheme>://<id>--v<n>.<artifact domain>".
std::string aliasURL(const foundation::Config& cfg, std::string_view artifactID, std::string_view name);
std::string versionURL(const foundation::Config& cfg, std::string_view artifactID, std::int64_t version);

// {"name", "version", "url", "created_at", "updated_at", "expires_at"}
void writeAliasJSON(text::JsonWriter& w, const foundation::Config& cfg, std::string_view artifactID, const Alias& a);

// The artifact's aliases by name.
awaitable<std::expected<std::vector<Alias>, pg::Error>> listAliases(pg::Querier& q, std::string_view artifactID);

// Creates or moves an alias of an artifact whose row the transaction has
// locked. The version must be `current` or a kept one (else
// VersionNotFound); a new name past MAX_ALIASES_PER_ARTIFACT is TooManyAliases.
awaitable<std::expected<Alias, StoreError>> writeAlias(const foundation::Context& s, pg::Querier& tx,
                                                       std::string_view artifactID, std::int64_t current,
                                                       const AliasRequest& a);

// Deletes one alias; false when there is none.
awaitable<std::expected<bool, pg::Error>> deleteAlias(pg::Querier& q, std::string_view artifactID,
                                                      std::string_view name);

// The names of the aliases that point at `version`, by name.
awaitable<std::expected<std::vector<std::string>, pg::Error>> aliasesOfVersion(pg::Querier& q,
                                                                               std::string_view artifactID,
                                                                               std::int64_t version);

// Deletes every alias past its expiry. Instances may run it at once: each
// alias is deleted by one of them. With `logEach`, a line for each.
awaitable<void> sweepExpiredAliases(pg::Pool& db, bool logEach);

}  // namespace store
