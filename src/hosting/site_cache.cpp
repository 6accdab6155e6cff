#include "hosting/site_cache.h"

namespace hosting {

namespace {

// Artifacts whose entries are kept at once, and the file paths they hold
// together; beyond either, arbitrary entries make room (each is rebuilt on
// its next request).
constexpr std::size_t kMaxEntries = 4096;
constexpr std::size_t kMaxPaths = 1'000'000;

}  // namespace

std::shared_ptr<const SiteVersion> SiteCache::find(const std::string& id, const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.key != key) return nullptr;
  return it->second.version;
}

void SiteCache::put(const std::string& id, const std::string& key, std::shared_ptr<const SiteVersion> v) {
  std::unique_lock lock(mu_);
  if (auto old = entries_.find(id); old != entries_.end()) {
    paths_ -= old->second.version->files.size();
    entries_.erase(old);
  }
  while (!entries_.empty() && (entries_.size() >= kMaxEntries || paths_ + v->files.size() > kMaxPaths)) {
    paths_ -= entries_.begin()->second.version->files.size();
    entries_.erase(entries_.begin());
  }
  paths_ += v->files.size();
  entries_.emplace(id, Entry{key, std::move(v)});
}

}  // namespace hosting
