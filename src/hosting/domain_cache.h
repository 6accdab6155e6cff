// What each host name that could be a custom domain serves, kept per
// instance: the artifact id of an active domain, or that it serves none (so
// that the application's other names cost no query either). The schema
// announces every change of a domain's row ("domain:<name>" on the row
// channel), which the instance's listener turns into drop(); while it does
// not listen, nothing is kept. A lookup takes a ticket before its query, and
// a put after a drop of anything since is refused (drops are rare).
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace hosting {

class DomainCache {
 public:
  static constexpr std::size_t kDefaultMaxEntries = 16384;
  explicit DomainCache(std::size_t maxEntries = kDefaultMaxEntries) : maxEntries_(maxEntries) {}

  struct Found {
    bool known = false;
    std::optional<std::string> artifactID;  // when known: the artifact it serves, or none
    std::uint64_t ticket = 0;
  };
  Found find(const std::string& name) const;
  // Kept unless suspended or anything was dropped after `ticket`. When
  // full, everything kept is let go first: names nobody serves are cheap to
  // ask again, and an attacker's made-up names must not grow the map.
  void put(const std::string& name, std::optional<std::string> artifactID, std::uint64_t ticket);

  void drop(std::string_view name);
  void suspend();
  void resume();

 private:
  const std::size_t maxEntries_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::optional<std::string>> entries_;
  std::uint64_t generation_ = 0;  // raised by every drop, suspend and resume
  bool active_ = false;
};

}  // namespace hosting
