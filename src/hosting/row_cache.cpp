/*
 * Keeps rows by artifact id under one shared mutex, and refuses to store a row that a change may
 * have overtaken. A miss in find() hands out a ticket of the current epoch and the id's stripe
 * count; the caller queries and passes it to put(), which compares both again. drop() raises the
 * stripe count, suspend() and resume() the epoch.
 */
#include "hosting/row_cache.h"

#include <chrono>
#include <functional>
#include <mutex>

#include "platform/metrics/registry.h"

namespace hosting {

// At least 1: with 0 the eviction loop in put() would go on to erase from an empty map.
HostRowCache::HostRowCache(std::size_t maxEntries) : maxEntries_(maxEntries == 0 ? 1 : maxEntries) {}

std::size_t HostRowCache::stripeOf(std::string_view id) { return std::hash<std::string_view>{}(id) % kStripes; }

HostRowCache::Found HostRowCache::find(const std::string& id) const {
  Found f;
  std::shared_lock lock(mu_);
  if (active_) {
    if (auto it = entries_.find(id); it != entries_.end()) {
      // Sharing the pointer keeps the row alive for its reader after a drop.
      f.row = it->second;
      metrics::add("quorvel_row_cache_lookups_total{result=\"hit\"}");
      return f;
    }
  }
  metrics::add(active_ ? "quorvel_row_cache_lookups_total{result=\"miss\"}"
                       : "quorvel_row_cache_lookups_total{result=\"suspended\"}");
  // Given while suspended too, but useless later: a ticket of epoch 4 fails once resume() has made
  // it 5.
  f.ticket = Ticket{epoch_, stripes_[stripeOf(id)]};
  return f;
}

bool HostRowCache::put(const std::string& id, HostRow row, Ticket ticket) {
  auto kept = std::make_shared<const HostRow>(std::move(row));
  std::unique_lock lock(mu_);
  if (!active_ || ticket.epoch != epoch_ || ticket.stripe != stripes_[stripeOf(id)]) return false;
  if (auto it = entries_.find(id); it != entries_.end()) {
    it->second = std::move(kept);
    return true;
  }
  // Arbitrary entries make room; each is read again on its next request.
  while (entries_.size() >= maxEntries_) entries_.erase(entries_.begin());
  entries_.emplace(id, std::move(kept));
  return true;
}

void HostRowCache::drop(std::string_view id) {
  std::unique_lock lock(mu_);
  // Counted even when nothing is kept, as a query may be under way: a ticket at 7 no longer
  // matches 8. Ids sharing the stripe merely lose a put.
  ++stripes_[stripeOf(id)];
  if (auto it = entries_.find(std::string(id)); it != entries_.end()) entries_.erase(it);
}

void HostRowCache::suspend() {
  std::unique_lock lock(mu_);
  ++epoch_;
  active_ = false;
  entries_.clear();
}

void HostRowCache::resume() {
  std::unique_lock lock(mu_);
  ++epoch_;
  active_ = true;
  entries_.clear();
}

bool HostRowCache::active() const {
  std::shared_lock lock(mu_);
  return active_;
}

std::size_t HostRowCache::size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

bool expiredNow(const HostRow& row) {
  // No expiry never expires; the exact instant already counts as expired.
  return row.Settings.ExpiresAt && *row.Settings.ExpiresAt <= std::chrono::system_clock::now();
}

std::optional<std::string> canonicalArtifactId(std::string_view s) {
  if (s.size() >= 2 && s.front() == '{' && s.back() == '}') s = s.substr(1, s.size() - 2);
  std::string hex;
  hex.reserve(32);
  for (char c : s) {
    if (c == '-') continue;
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    // Refuses a 33rd digit as well as any other character; hyphens were skipped wherever they
    // stood.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) || hex.size() == 32) return std::nullopt;
    hex += c;
  }
  if (hex.size() != 32) return std::nullopt;
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace hosting
