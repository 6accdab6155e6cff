/*
 * Pages through the file rows that have no hash, digests each file from disk and writes the result
 * back under conditions. hashFile blocks on disk reads, so fillMissingHashes hands it to the CPU
 * pool and resumes with the digest before it touches the database again. The update itself decides
 * whether the digest still fits the row.
 */
#include "store/file_hashes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/crypto/sha256.h"
#include "platform/http/message.h"
#include "platform/runtime/workers.h"
#include "store/paths.h"

namespace store {

namespace {

constexpr std::size_t kReadBuffer = 256 * 1024;
// Must equal the LIMIT in the query below: a page shorter than this ends the loop, so a larger
// value here would stop after the first full page.
constexpr int kBatch = 200;

struct Missing {
  std::string ArtifactID, Path;
  std::int64_t Size = 0;
};

}  // namespace

std::expected<FileDigest, std::string> hashFile(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
  http::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return std::unexpected("open " + path + ": " + std::strerror(errno));
  auto buf = std::make_unique<char[]>(kReadBuffer);
  crypto::Sha256 hash;
  FileDigest d;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.get(), kReadBuffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected("read " + path + ": " + std::strerror(errno));
    if (n == 0) break;
    hash.update(buf.get(), static_cast<std::size_t>(n));
    // Counted from the bytes hashed, not taken from stat, so Size and Sha256 describe the same
    // content.
    d.Size += n;
  }
  auto hex = hash.finishHex();
  if (!hex) return std::unexpected("hash " + path + ": " + hex.error().message);
  d.Sha256 = std::move(*hex);
  return d;
}

http::asio::awaitable<std::expected<std::int64_t, pg::Error>> fillMissingHashes(pg::Querier& db, std::string dataDir,
                                                                                 std::string artifactID) {
  std::int64_t filled = 0;
  // Keyset pages over (artifact, path): each row is looked at once per pass,
  // whether it could be hashed or not.
  std::string afterArtifact = "00000000-0000-0000-0000-000000000000", afterPath;
  for (;;) {
    auto rows = co_await db.query(
        "SELECT artifact_id::text, path, size FROM files WHERE sha256 IS NULL "
        "AND ($1 = '' OR artifact_id = NULLIF($1, '')::uuid) AND (artifact_id, path) > ($2::uuid, $3) "
        "ORDER BY artifact_id, path LIMIT 200",
        artifactID, afterArtifact, afterPath);
    if (!rows) co_return std::unexpected(rows.error());
    std::vector<Missing> page;
    while (rows->next()) page.push_back(Missing{std::string(rows->text(0)), std::string(rows->text(1)), rows->int64(2)});
    if (page.empty()) break;
    // The cursor moves before any hashing, so a row skipped below is not fetched again in this
    // pass.
    afterArtifact = page.back().ArtifactID;
    afterPath = page.back().Path;
    for (const auto& m : page) {
      std::expected<FileDigest, std::string> digest = std::unexpected(std::string());
      const std::string file = storedFile(artifactDir(dataDir, m.ArtifactID), m.Path);
      co_await runtime::runOnCpuPool([&] { digest = hashFile(file); });
      // A row that records 1000 bytes while 400 were read stays without a hash.
      if (!digest || digest->Size != m.Size) continue;
      // The row may have changed while the file was read; then no row matches and filled grows by
      // 0.
      auto set = co_await db.exec(
          "UPDATE files SET sha256 = $3 WHERE artifact_id = $1 AND path = $2 AND sha256 IS NULL AND size = $4",
          m.ArtifactID, m.Path, digest->Sha256, digest->Size);
      if (!set) co_return std::unexpected(set.error());
      filled += *set;
    }
    if (static_cast<int>(page.size()) < kBatch) break;
  }
  co_return filled;
}

}  // namespace store
