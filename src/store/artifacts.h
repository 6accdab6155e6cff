// Artifact records and their JSON forms, and every statement on the
// artifacts and files tables: the lookups every artifact reply is built from,
// the storage quota, the upload transaction's writes and maintenance.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/context.h"
#include "platform/http/message.h"
#include "platform/pg/pg.h"
#include "platform/text/json.h"

namespace store {

using foundation::Context;
using http::asio::awaitable;

// One row of `artifacts`. ID is the canonical text form of the UUID.
struct Artifact {
  std::string ID;
  std::int64_t OwnerID = 0;
  std::string Name;
  pg::TimePoint CreatedAt;
  pg::TimePoint UpdatedAt;
};

// The JSON form of one stored file.
struct FileEntry {
  std::string Path;
  std::int64_t Size = 0;
  std::string ContentType;
  pg::TimePoint UpdatedAt;
  std::string URL;
};

// The JSON form of an artifact; Files is left out of the JSON when empty.
struct ArtifactJSON {
  std::string ID;
  std::string Name;
  std::string URL;
  pg::TimePoint CreatedAt;
  pg::TimePoint UpdatedAt;
  std::int64_t SizeBytes = 0;
  std::int64_t FileCount = 0;
  std::vector<FileEntry> Files;
};

void writeFileEntry(text::JsonWriter& w, const FileEntry& f);
void writeArtifactJSON(text::JsonWriter& w, const ArtifactJSON& a);
// {"artifact": a}
std::string artifactReply(const ArtifactJSON& a);

// The public URL of a stored file: the artifact's URL, "/", and the path with
// only "%", "#" and "?" percent-encoded (they would stop a browser from
// reaching the file; everything else, blanks included, stays as it is).
std::string fileURL(const foundation::Config& cfg, std::string_view artifactID, std::string_view path);

// An artifact name is at most this many bytes long.
inline constexpr std::size_t kMaxNameBytes = 120;
// The name of a new artifact as a request gave it (trimmed): made valid
// UTF-8, "artifact" when empty, cut to kMaxNameBytes. The error (a NUL byte)
// is the 400 answer.
std::expected<std::string, std::string> newArtifactName(std::string_view given);

// At most `max` bytes of `s`, cut before a UTF-8 character that would not fit whole.
std::string_view cutUTF8(std::string_view s, std::size_t max);

// The artifact if it exists and belongs to `ownerID`; another user's artifact
// fails with the same "no rows" error as a missing one. `id` may be written
// in any form the database reads as a UUID; the result's ID is canonical.
// The artifact named by the request's "id" when `ownerID` owns it; else
// answers 404 "artifact not found" (a database failure looks the same).
awaitable<std::optional<Artifact>> ownedArtifact(const Context& s, http::Request& req, http::Response& res,
                                                 std::int64_t ownerID);
awaitable<std::expected<Artifact, pg::Error>> artifactForOwner(const Context& s, std::string_view id,
                                                               std::int64_t ownerID);
// The artifact's summary as the database has it now (Files left empty).
awaitable<std::expected<ArtifactJSON, pg::Error>> artifactSummary(const Context& s, pg::Querier& q, const Artifact& a);
// The owner's artifacts, most recently updated first, without files.
awaitable<std::expected<std::vector<ArtifactJSON>, pg::Error>> ownerArtifacts(const Context& s, std::int64_t ownerID);
// The artifact's files ordered by path.
awaitable<std::expected<std::vector<FileEntry>, pg::Error>> listFiles(const Context& s, pg::Querier& q,
                                                                      std::string_view artifactID);

// --- the upload transaction's statements (on its transaction)

// Takes the owner's row lock for the rest of the transaction: the quota
// check and the storing of one user's files run one upload at a time, so
// concurrent uploads cannot together go over the quota.
awaitable<std::expected<void, pg::Error>> lockOwner(pg::Querier& tx, std::int64_t ownerID);
// The transaction's id, by which recovery later asks whether it committed.
awaitable<std::expected<std::string, pg::Error>> transactionID(pg::Querier& tx);
awaitable<std::expected<Artifact, pg::Error>> insertArtifact(pg::Querier& tx, std::int64_t ownerID,
                                                             std::string_view name);
// Records a file of an upload with its SHA-256 (hex); a row already at
// `path` is replaced.
awaitable<std::expected<void, pg::Error>> upsertFile(pg::Querier& tx, std::string_view artifactID,
                                                     std::string_view path, std::int64_t size,
                                                     std::string_view contentType, std::string_view sha256);
// The first of `folders` that is a stored file of the artifact.
awaitable<std::expected<std::optional<std::string>, pg::Error>> firstStoredFile(pg::Querier& tx,
                                                                                std::string_view artifactID,
                                                                                const std::vector<std::string>& folders);
// The first of `paths` that has stored files of the artifact below it.
awaitable<std::expected<std::optional<std::string>, pg::Error>> firstWithFilesBelow(
    pg::Querier& tx, std::string_view artifactID, const std::vector<std::string>& paths);
// How many artifacts the owner has.
awaitable<std::expected<std::int64_t, pg::Error>> artifactCount(pg::Querier& tx, std::int64_t ownerID);
// How many files the artifact would hold with `paths` stored in it: its
// files now plus those of `paths` it does not have yet.
awaitable<std::expected<std::int64_t, pg::Error>> fileCountWith(pg::Querier& tx, std::string_view artifactID,
                                                                const std::vector<std::string>& paths);
// Marks the artifact as updated now; "no rows" when it is gone.
awaitable<std::expected<Artifact, pg::Error>> touchArtifact(pg::Querier& tx, std::string_view artifactID);

// --- maintenance

// Renames the owner's artifact; false when the owner has no such artifact.
awaitable<std::expected<bool, pg::Error>> renameArtifact(pg::Querier& q, std::string_view id, std::int64_t ownerID,
                                                         std::string_view name);
// Deletes the owner's artifact with its file rows: its canonical id, or
// nothing when the owner has no such artifact.
awaitable<std::expected<std::optional<std::string>, pg::Error>> deleteArtifact(pg::Querier& q, std::string_view id,
                                                                               std::int64_t ownerID);
// Deletes one file row; false when there is none.
awaitable<std::expected<bool, pg::Error>> deleteFileRow(pg::Querier& q, std::string_view artifactID,
                                                        std::string_view path);

// --- quota

// An upload refused because it would take its owner over the quota.
struct QuotaError {
  std::int64_t Used = 0;   // the usage the upload would have brought about
  std::int64_t Limit = 0;  // the quota
  std::string message() const;  // "storage quota exceeded: 1.1 GB of 1.0 GB used"
};

// Stored path -> new size, one entry per distinct path of an upload.
using Sizes = std::map<std::string, std::int64_t>;

// Bytes recorded in all files of all artifacts of the user.
awaitable<std::expected<std::int64_t, pg::Error>> quotaUsage(pg::Querier& q, std::int64_t ownerID);
// Whether an upload of `sizes` fits. For an existing artifact (artifactID not
// empty) files it replaces are credited with their recorded sizes.
awaitable<std::expected<void, std::variant<QuotaError, pg::Error>>> checkQuota(const Context& s, pg::Querier& q,
                                                                              std::int64_t ownerID,
                                                                              std::string_view artifactID,
                                                                              const Sizes& sizes);

}  // namespace store
