#include "hosting/site_cache.h"

namespace hosting {

namespace {

// Artifacts whose entries are kept at once; beyond it an arbitrary entry
// makes room (it is rebuilt on its next request).
constexpr std::size_t kMaxEntries = 4096;

}  // namespace

std::shared_ptr<const SiteVersion> SiteCache::find(const std::string& id, const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.key != key) return nullptr;
  return it->second.version;
}

void SiteCache::put(const std::string& id, const std::string& key, std::shared_ptr<const SiteVersion> v) {
  std::unique_lock lock(mu_);
  if (entries_.size() >= kMaxEntries && !entries_.contains(id)) entries_.erase(entries_.begin());
  entries_[id] = Entry{key, std::move(v)};
}

SiteCache& siteCache() {
  static SiteCache cache;
  return cache;
}

}  // namespace hosting
