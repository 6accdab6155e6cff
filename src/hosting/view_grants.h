// The view cookies that this instance has seen, kept by artifact so that
// their requests run no query. A view cookie is a random secret; the
// database keeps its SHA-256 in `view_grants`, tied to the session or the
// share link it came from, and announces every grant's end (its session's
// or link's row deleted takes the grant along) on the artifact rows'
// channel: the listener drops the artifact's grants as it drops its row
// (hosting::Host). Expiry of the session or the link is a time, compared
// with this instance's clock when used. Drops and suspension work as in
// HostRowCache (row_cache.h): a lookup's ticket refuses a put whose artifact
// was dropped since.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace hosting {

struct ViewGrant {
  std::string ArtifactID;
  std::string Host;          // lower-cased, with its port when the request's Host had one
  std::int64_t UserID = 0;   // the session's user; 0 for a share link's grant
  std::chrono::system_clock::time_point ExpiresAt;  // the session's or the link's
};

class ViewGrantCache {
 public:
  static constexpr std::size_t kDefaultMaxArtifacts = 4096;
  static constexpr std::size_t kMaxPerArtifact = 1024;

  explicit ViewGrantCache(std::size_t maxArtifacts = kDefaultMaxArtifacts);

  struct Ticket {
    std::uint64_t epoch = 0;
    std::uint64_t stripe = 0;
  };
  struct Found {
    std::shared_ptr<const ViewGrant> grant;  // null when not kept
    Ticket ticket;
  };
  // The grant of secret digest `hash` for artifact `artifactID`.
  Found find(const std::string& artifactID, const std::string& hash) const;
  bool put(const std::string& artifactID, const std::string& hash, ViewGrant grant, Ticket ticket);

  void drop(std::string_view artifactID);
  void suspend();
  void resume();

 private:
  static constexpr std::size_t kStripes = 256;
  static std::size_t stripeOf(std::string_view id);
  using Grants = std::unordered_map<std::string, std::shared_ptr<const ViewGrant>>;

  const std::size_t maxArtifacts_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Grants> byArtifact_;
  std::array<std::uint64_t, kStripes> stripes_{};
  std::uint64_t epoch_ = 0;
  bool active_ = false;
};

}  // namespace hosting
