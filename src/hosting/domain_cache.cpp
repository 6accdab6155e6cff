/*
 * Keeps lookup results in a map under one shared mutex, with a generation counter that ties each
 * put to the find before it. Nothing is stored until the first resume(), as active_ starts out
 * false.
 */
#include "hosting/domain_cache.h"

namespace hosting {

DomainCache::Found DomainCache::find(const std::string& name) const {
  std::shared_lock lock(mu_);
  Found f;
  f.ticket = generation_;
  if (auto it = entries_.find(name); it != entries_.end()) {
    f.known = true;
    f.artifactID = it->second;
  }
  return f;
}

void DomainCache::put(const std::string& name, std::optional<std::string> artifactID, std::uint64_t ticket) {
  std::lock_guard lock(mu_);
  // With ticket 7 from find and a drop since, generation_ is 8 and the possibly outdated answer is
  // discarded.
  if (!active_ || ticket != generation_) return;
  if (entries_.size() >= maxEntries_) entries_.clear();
  entries_[name] = std::move(artifactID);
}

void DomainCache::drop(std::string_view name) {
  std::lock_guard lock(mu_);
  ++generation_;
  entries_.erase(std::string(name));
}

void DomainCache::suspend() {
  std::lock_guard lock(mu_);
  ++generation_;
  entries_.clear();
  active_ = false;
}

void DomainCache::resume() {
  std::lock_guard lock(mu_);
  ++generation_;
  entries_.clear();
  active_ = true;
}

}  // namespace hosting
