/*
 * Keeps grants in memory and refuses to store one whose lookup began before an invalidation. A
 * miss in find gives a ticket of the current epoch and stripe counter, and put stores only if both
 * still match. A new cache keeps nothing until resume is called.
 */
#include "hosting/view_grants.h"

#include <functional>
#include <mutex>

namespace hosting {

// With 0, the loop in put would erase from an empty map.
ViewGrantCache::ViewGrantCache(std::size_t maxArtifacts) : maxArtifacts_(maxArtifacts == 0 ? 1 : maxArtifacts) {}

// Artifacts may share a stripe; dropping one then also refuses the other's pending puts, which are
// merely not kept.
std::size_t ViewGrantCache::stripeOf(std::string_view id) { return std::hash<std::string_view>{}(id) % kStripes; }

ViewGrantCache::Found ViewGrantCache::find(const std::string& artifactID, const std::string& hash) const {
  Found f;
  std::shared_lock lock(mu_);
  if (active_) {
    if (auto a = byArtifact_.find(artifactID); a != byArtifact_.end()) {
      if (auto g = a->second.find(hash); g != a->second.end()) {
        f.grant = g->second;
        return f;
      }
    }
  }
  f.ticket = Ticket{epoch_, stripes_[stripeOf(artifactID)]};
  return f;
}

bool ViewGrantCache::put(const std::string& artifactID, const std::string& hash, ViewGrant grant, Ticket ticket) {
  auto kept = std::make_shared<const ViewGrant>(std::move(grant));
  std::unique_lock lock(mu_);
  if (!active_ || ticket.epoch != epoch_ || ticket.stripe != stripes_[stripeOf(artifactID)]) return false;
  auto a = byArtifact_.find(artifactID);
  if (a == byArtifact_.end()) {
    // Arbitrary artifacts make room; their grants are read again when used.
    while (byArtifact_.size() >= maxArtifacts_) byArtifact_.erase(byArtifact_.begin());
    a = byArtifact_.emplace(artifactID, Grants{}).first;
  }
  if (a->second.size() >= kMaxPerArtifact && !a->second.contains(hash)) a->second.erase(a->second.begin());
  a->second.insert_or_assign(hash, std::move(kept));
  return true;
}

void ViewGrantCache::drop(std::string_view artifactID) {
  std::unique_lock lock(mu_);
  // Advanced even when nothing is kept, since a lookup may be under way.
  ++stripes_[stripeOf(artifactID)];
  if (auto a = byArtifact_.find(std::string(artifactID)); a != byArtifact_.end()) byArtifact_.erase(a);
}

void ViewGrantCache::suspend() {
  std::unique_lock lock(mu_);
  ++epoch_;
  active_ = false;
  byArtifact_.clear();
}

void ViewGrantCache::resume() {
  std::unique_lock lock(mu_);
  // Refuses tickets handed out while suspended.
  ++epoch_;
  active_ = true;
  byArtifact_.clear();
}

}  // namespace hosting
