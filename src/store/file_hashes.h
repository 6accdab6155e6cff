// SHA-256 of stored files that were recorded without one (files stored
// before hashes were kept): computed from the file on disk and written only
// where the row still has none, so that any number of instances may do it at
// once and a file replaced meanwhile keeps the hash its upload recorded.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/http/message.h"
#include "platform/pg/pg.h"

namespace store {

struct FileDigest {
  std::string Sha256;  // lower-case hex
  std::int64_t Size = 0;
};

// Reads the whole file at `path` (blocking) and hashes it; the error is for the log.
std::expected<FileDigest, std::string> hashFile(const std::string& path);

// Hashes every file row without a SHA-256, of the artifact `artifactID` or of
// all artifacts when it is empty, on the worker pool. A row is filled only
// when it still has no hash and its recorded size is the size that was read.
// Files that cannot be read are left for the next pass. The number of rows
// filled, or the database error.
http::asio::awaitable<std::expected<std::int64_t, pg::Error>> fillMissingHashes(pg::Querier& db, std::string dataDir,
                                                                                 std::string artifactID);

}  // namespace store
