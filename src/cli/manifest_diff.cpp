/*
 * Compares a folder's files with the manifest of what the service holds and writes the new
 * manifest. parseRemoteManifest gives a list sorted by path, which planDeploy searches for each
 * local file to choose between sending and reusing. manifestJSON then lists all the files, whether
 * sent or reused.
 */
#include "cli/manifest_diff.h"

#include <boost/json.hpp>

#include "cli/by_path.h"
#include "cli/json_text.h"

namespace cli {

std::expected<RemoteManifest, std::string> parseRemoteManifest(std::string_view json) {
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(json, ec);
  const boost::json::value* files = nullptr;
  if (!ec && v.is_object()) files = v.as_object().if_contains("files");
  if (files == nullptr || !files->is_object())
    return std::unexpected(std::string("the service's manifest does not read as one"));
  RemoteManifest out;
  out.reserve(files->as_object().size());
  for (const auto& [path, entry] : files->as_object()) {
    const auto* o = entry.if_object();
    const auto* sha = o ? o->if_contains("sha256") : nullptr;
    const auto* size = o ? o->if_contains("size") : nullptr;
    RemoteFile f{std::string(path), {}, 0};
    // A file whose digest the service does not know yet is sent again.
    if (sha && sha->is_string()) f.Sha256 = std::string(sha->as_string());
    if (size && size->is_int64()) f.Size = size->as_int64();
    out.push_back(std::move(f));
  }
  // findByPath in planDeploy relies on this order.
  sortByPath(out);
  return out;
}

// `hashes` must be at least as long as `files`. A changed file counts as kept as well as sent,
// since its path stays.
DeployPlan planDeploy(std::span<const LocalFile> files, std::span<const std::string> hashes,
                      const RemoteManifest& remote) {
  DeployPlan plan;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const RemoteFile* held = findByPath(remote, files[i].Path);
    if (held) ++kept;
    if (held && !held->Sha256.empty() && held->Sha256 == hashes[i] &&
        held->Size == static_cast<std::int64_t>(files[i].Size)) {
      ++plan.Reused;
      continue;
    }
    plan.Send.push_back(i);
    plan.SendBytes += files[i].Size;
  }
  // Paths are unique on both sides, so kept cannot exceed the remote count: 5 remote paths with 4
  // found leave 1 removed.
  plan.Removed = remote.size() - kept;
  return plan;
}

std::string manifestJSON(std::span<const LocalFile> files, std::span<const std::string> hashes) {
  // Paths are unique (a folder's listing), so members are written as they come.
  std::string out;
  // Room for the frame and, for each member, its quotes, colon and comma; escapes in a path can
  // make the text longer, and the string then grows.
  std::size_t size = 16;
  for (std::size_t i = 0; i < files.size(); ++i) size += files[i].Path.size() + hashes[i].size() + 8;
  out.reserve(size);
  out += "{\"files\":{";
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i > 0) out += ',';
    appendJSONString(out, files[i].Path);
    out += ':';
    appendJSONString(out, hashes[i]);
  }
  out += "}}";
  return out;
}

}  // namespace cli
