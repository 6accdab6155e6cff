// Every statement on the version tables and the whole-set rows a deploy
// replaces: the deploy transaction's reads and writes, the manifest and the
// list of versions. Each returns what its rows say; none decides anything.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "platform/pg/pg.h"
#include "store/artifacts.h"
#include "store/deploy_plan.h"
#include "store/manifest.h"

namespace store {

// The owner's artifact, locked for the rest of the transaction, and its current version.
struct LockedArtifact {
  Artifact Row;
  std::int64_t Version = 0;
};
// noRows when the owner has no such artifact.
awaitable<std::expected<LockedArtifact, pg::Error>> lockArtifactForDeploy(pg::Querier& tx, const std::string& artifactID,
                                                                         std::int64_t ownerID);

awaitable<std::expected<StoredRows, pg::Error>> currentRows(pg::Querier& tx, const std::string& artifactID);
awaitable<std::expected<bool, pg::Error>> versionKept(pg::Querier& tx, const std::string& artifactID,
                                                      std::int64_t version);
awaitable<std::expected<StoredRows, pg::Error>> versionRows(pg::Querier& tx, const std::string& artifactID,
                                                            std::int64_t version);

// One past both the current version and every kept one.
awaitable<std::expected<std::int64_t, pg::Error>> nextVersion(pg::Querier& tx, const std::string& artifactID,
                                                              std::int64_t current);
// Records the current set as kept version `current`, as it is now.
awaitable<std::expected<void, pg::Error>> keepCurrentSet(pg::Querier& tx, const std::string& artifactID,
                                                         std::int64_t current, std::int64_t files, std::int64_t bytes);
// The artifact's `files` rows become `files`.
awaitable<std::expected<void, pg::Error>> replaceCurrentRows(pg::Querier& tx, const std::string& artifactID,
                                                             const std::vector<DeployFile>& files);
// Makes `version` current; the artifact's row as it is then.
awaitable<std::expected<Artifact, pg::Error>> setCurrentVersion(pg::Querier& tx, const std::string& artifactID,
                                                                std::int64_t version);
awaitable<std::expected<void, pg::Error>> insertVersion(pg::Querier& tx, const std::string& artifactID,
                                                        std::int64_t version, std::int64_t files, std::int64_t bytes);
awaitable<std::expected<void, pg::Error>> insertVersionRows(pg::Querier& tx, const std::string& artifactID,
                                                            std::int64_t version, const std::vector<DeployFile>& files);
// Deletes the kept versions past the newest `keep` other than `current`,
// where versions an alias points at neither go nor count; the versions deleted.
awaitable<std::expected<std::vector<std::int64_t>, pg::Error>> pruneVersions(pg::Querier& tx,
                                                                             const std::string& artifactID,
                                                                             std::int64_t current, std::int64_t keep);

// The files with a known hash, in path order.
awaitable<std::expected<std::vector<ManifestFile>, pg::Error>> manifestFiles(pg::Querier& q,
                                                                             const std::string& artifactID);

struct VersionSummary {
  std::int64_t Version = 0;
  pg::TimePoint CreatedAt;
  std::int64_t FileCount = 0, SizeBytes = 0;
  bool Current = false;
};
// The kept versions and the current one, newest first. The current one's
// figures are the live ones: single-file changes alter it in place. An
// artifact never deployed has no row for it.
awaitable<std::expected<std::vector<VersionSummary>, pg::Error>> listVersions(pg::Querier& q,
                                                                              const std::string& artifactID);

}  // namespace store
