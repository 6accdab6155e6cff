/*
 * Works out a deploy's new set in memory from the files sent and the stored rows. Sent files are
 * merged to one per path, the remainder is taken over from the source, and the limits are checked
 * on the finished list. A map from path to position links the steps: it finds duplicates, keeps a
 * sent path from being taken over and tells which current paths are gone.
 */
#include "store/deploy_plan.h"

#include <utility>

#include "store/path_set.h"

namespace store {

namespace {

const StoredRows kNoRows;

// The files sent, one per path: a later one replaces an earlier one in its
// place, and the earlier one's staged file is left to `superseded`.
void mergeSent(std::span<const DeployFile> sent, NewSet& out, std::map<std::string, std::size_t>& byPath) {
  for (const auto& f : sent) {
    // Sent as a, b, a, the set ends as a, b: slot 0 holds the second a, and the first one's Tmp
    // goes to Superseded.
    auto [it, fresh] = byPath.try_emplace(f.Path, out.Files.size());
    if (fresh) {
      out.Files.push_back(f);
      continue;
    }
    DeployFile& earlier = out.Files[it->second];
    if (!earlier.Tmp.empty()) out.Superseded.push_back(earlier.Tmp);
    earlier = f;
  }
}

}  // namespace

std::expected<NewSet, StoreError> planDeploy(const DeployPlanInput& in) {
  const StoredRows& current = in.Current ? *in.Current : kNoRows;
  const StoredRows& source = in.Source ? *in.Source : current;
  NewSet out;
  std::map<std::string, std::size_t> byPath;
  mergeSent(in.Sent, out, byPath);
  // Counted after duplicates are merged and before anything is taken over; Reused is the growth
  // from here.
  out.Uploaded = static_cast<std::int64_t>(out.Files.size());
  for (const auto& f : out.Files) {
    auto it = current.find(f.Path);
    const bool same = !in.Restore && it != current.end() && !f.Sha256.empty() && it->second.Sha256 == f.Sha256 &&
                      it->second.Size == f.Size;
    out.Origins.push_back(same ? FileOrigin::SameAsCurrent : FileOrigin::Staged);
  }

  const auto takeOver = [&](const std::string& path, const StoredRow& row) {
    byPath[path] = out.Files.size();
    out.Files.push_back(DeployFile{path, row.Size, row.ContentType, row.Sha256, {}});
    out.Origins.push_back(FileOrigin::TakenOver);
  };
  // Missing paths are gathered before failing, so one error names them all.
  std::vector<std::string> missing;
  if (in.Restore) {
    for (const auto& [path, row] : source) takeOver(path, row);
  } else if (in.Wanted) {
    for (const auto& [path, hash] : *in.Wanted) {
      if (byPath.contains(path)) continue;
      auto it = source.find(path);
      if (it == source.end() || it->second.Sha256 != hash) {
        missing.push_back(path);
        continue;
      }
      takeOver(path, it->second);
    }
  }
  if (!missing.empty()) return std::unexpected(StoreError::missing(std::move(missing)));
  out.Reused = static_cast<std::int64_t>(out.Files.size()) - out.Uploaded;

  if (static_cast<std::int64_t>(out.Files.size()) > in.MaxFiles)
    return std::unexpected(StoreError::tooManyFiles(in.MaxFiles));
  PathSet paths;
  for (const auto& f : out.Files)
    if (paths.add(f.Path, f.Path)) return std::unexpected(StoreError::pathConflict(f.Path));

  // The quota counts the new set in place of the current one.
  for (const auto& [path, row] : current) out.CurrentBytes += row.Size;
  for (const auto& f : out.Files) out.Bytes += f.Size;
  // With 100 used, 30 of it current, and a new set of 50, the total is 120, which a limit of 120
  // still allows.
  if (const std::int64_t total = in.QuotaUsed - out.CurrentBytes + out.Bytes; total > in.QuotaLimit)
    return std::unexpected(StoreError::quota(QuotaError{total, in.QuotaLimit}));

  for (const auto& [path, row] : current) out.Removed += byPath.contains(path) ? 0 : 1;
  return out;
}

bool sameAsCurrent(std::span<const DeployFile> next, const StoredRows& current) {
  // With equal counts and distinct paths in `next`, finding each in `current` proves the path sets
  // equal. Two empty sets do not count as the same.
  if (next.size() != current.size() || current.empty()) return false;
  for (const auto& f : next) {
    const auto it = current.find(f.Path);
    if (it == current.end() || it->second.Sha256.empty() || it->second.Sha256 != f.Sha256) return false;
  }
  return true;
}

}  // namespace store
