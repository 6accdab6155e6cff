// The deploy transaction: an artifact's whole file set replaced by a new one
// in one step, as a new version. The new tree is built beside the current
// one (hard links for the files it takes over, staged files moved in, or
// the tree an archive was written into, completed), the
// rows are replaced, the transaction commits, and then the two trees change
// places; a placement record of kind Swap, written before anything moves,
// lets recovery finish or undo it after a crash as the commit decided. Restoring a kept version is
// a deploy whose files all come from that version.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "store/aliases.h"
#include "store/artifacts.h"
#include "store/deploy_plan.h"
#include "store/manifest.h"
#include "store/store_error.h"

namespace store {

// The new set; staged files not moved into the new tree are deleted with it,
// and so is `tree` unless the deploy took it over.
class DeploySet {
 public:
  DeploySet() = default;
  DeploySet(const DeploySet&) = delete;
  DeploySet& operator=(const DeploySet&) = delete;
  ~DeploySet();
  std::vector<DeployFile> files;
  // When set, a new tree (makeNewTree) in the staging folder that holds
  // every file of `files` at its stored path: the deploy completes it in
  // place of building one.
  std::string tree;
};

struct DeployPlan {
  std::int64_t OwnerID = 0;
  std::string ArtifactID;  // canonical; empty for a new artifact named Name
  std::string Name;
  // Make the version without switching to it.
  bool Preview = false;
  // The complete new set by hash: its paths that are not among the files are
  // taken over from the current version where the stored hash matches.
  std::optional<Manifest> Wanted;
  // Restore: the new set is this kept version's (files must be empty).
  std::int64_t FromVersion = 0;
  // An alias that points at the deployed version once it commits (its
  // Version is the deploy's to fill in).
  std::optional<AliasRequest> Alias;
};

struct DeployOutcome {
  ArtifactJSON Artifact;
  std::int64_t Version = 0;
  std::int64_t Files = 0, Uploaded = 0, Reused = 0, Removed = 0;
  std::vector<std::string> Warnings;  // the new version's rules files' skipped lines
  // The set was the current one: no version was made, Version is the current one.
  bool Unchanged = false;
  std::optional<store::Alias> Alias;  // the plan's alias as the deploy left it
};

// Replaces the artifact's set with `set` as `plan` says. Staged files are
// moved into the new tree (their Tmp cleared); the rest of `set` goes with it.
// What it decides is planDeploy's; its errors are answered by writeStoreError.
awaitable<std::expected<DeployOutcome, StoreError>> storeDeploy(const Context& s, const DeployPlan& plan,
                                                                 DeploySet& set);

// {"artifact": ..., "deploy": {"version", "files", "uploaded", "reused", "removed", "warnings",
// "unchanged", "alias", "version_url"}}
std::string deployReply(const foundation::Config& cfg, const DeployOutcome& d);

}  // namespace store
