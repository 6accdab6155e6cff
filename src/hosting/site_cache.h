// What a site-mode host derives from one content version of an artifact:
// the parsed rules files and the stored SHA-256 of each file. Kept per
// instance under (artifact id, version, updated_at, content_serial), all of
// them read from the artifact's row by the host query, so every instance
// agrees on when an entry is stale.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "site_rules/site_rules.h"

namespace hosting {

struct SiteVersion {
  site_rules::SiteRules rules;
  // Every stored path of the version -> its SHA-256 in hex ("" when not
  // recorded). Also answers whether a precompressed sibling exists without
  // a system call.
  std::unordered_map<std::string, std::string> files;
  bool filesKnown = false;  // the file list could not be read: ask the file system
};

class SiteCache {
 public:
  // The entry for `id` when it was built for `key`, else null.
  std::shared_ptr<const SiteVersion> find(const std::string& id, const std::string& key) const;
  void put(const std::string& id, const std::string& key, std::shared_ptr<const SiteVersion> v);

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const SiteVersion> version;
  };
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::size_t paths_ = 0;  // file paths held by all entries
};

}  // namespace hosting
