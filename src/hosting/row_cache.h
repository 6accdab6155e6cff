// The host rows of site-mode artifacts, kept per instance so that their
// requests run no query. Every change of an artifact's row is announced by
// the database (a trigger's notification, which the instance's listener
// turns into drop()), and the instance that makes a change drops its entry
// itself before it answers (both owned by hosting::Host, host.h). While the listener is not listening a change
// could go unseen, so the cache is suspended: empty, taking nothing.
//
// A query that started before a drop may return the row as it was: each
// lookup takes a ticket before its query, and a put whose id (or the whole
// cache) was dropped since is refused.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "hosting/site.h"

namespace hosting {

class HostRowCache {
 public:
  static constexpr std::size_t kDefaultMaxEntries = 16384;

  // Starts suspended: nothing is kept until resume().
  explicit HostRowCache(std::size_t maxEntries = kDefaultMaxEntries);

  // What the cache had seen when a lookup began.
  struct Ticket {
    std::uint64_t epoch = 0;
    std::uint64_t stripe = 0;
  };
  struct Found {
    std::shared_ptr<const HostRow> row;  // null when not kept
    Ticket ticket;                       // for the put that follows a miss
  };
  Found find(const std::string& id) const;
  // Keeps `row` under `id` unless the cache is suspended or `id` was dropped
  // (or everything was) after `ticket` was taken; whether it was kept.
  bool put(const std::string& id, HostRow row, Ticket ticket);

  void drop(std::string_view id);
  // Drops everything and keeps nothing until resume().
  void suspend();
  // Drops everything (what changed while suspended went unseen) and keeps rows again.
  void resume();

  bool active() const;
  std::size_t size() const;

 private:
  // Drops are counted per stripe of ids, so that a change of one artifact
  // seldom refuses the put of another.
  static constexpr std::size_t kStripes = 256;
  static std::size_t stripeOf(std::string_view id);

  const std::size_t maxEntries_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const HostRow>> entries_;
  std::array<std::uint64_t, kStripes> stripes_{};
  std::uint64_t epoch_ = 0;  // raised by suspend() and resume()
  bool active_ = false;
};

// Whether a kept row's artifact has expired by the instance's clock.
bool expiredNow(const HostRow& row);

// The canonical form (lower case, hyphenated 8-4-4-4-12) of an artifact id
// written in any form the database reads as the same uuid (upper case,
// braces, hyphens elsewhere or none); nothing when it cannot be one.
std::optional<std::string> canonicalArtifactId(std::string_view written);

}  // namespace hosting
