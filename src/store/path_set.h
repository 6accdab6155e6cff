// The stored paths of one new file set, checked as they join: two members
// never name the same file, and none is a file where another needs a folder
// ("a" beside "a/b"), since the two cannot both exist on disk.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace store {

class PathSet {
 public:
  // Adds stored path `path`, which the request named `source`. The reason it
  // cannot join (naming the earlier member as its request named it), or
  // nothing when it has joined.
  std::optional<std::string> add(const std::string& path, std::string_view source);
  std::size_t size() const { return files_.size(); }

 private:
  std::map<std::string, std::string, std::less<>> files_;  // stored path -> source name
  std::set<std::string, std::less<>> folders_;
};

}  // namespace store
