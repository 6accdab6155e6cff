/*
 * Checks a path against the files and folders already joined, and changes either set only once
 * every check has passed, so a refused path leaves no trace.
 */
#include "store/path_set.h"

namespace store {

std::optional<std::string> PathSet::add(const std::string& path, std::string_view source) {
  if (auto it = files_.find(path); it != files_.end()) return "same file as " + it->second;
  if (folders_.contains(path)) return std::string("a folder of other entries");
  std::string_view p = path;
  for (std::size_t i = p.find('/'); i != std::string_view::npos; i = p.find('/', i + 1)) {
    if (auto it = files_.find(p.substr(0, i)); it != files_.end()) return "lies under the file " + it->second;
  }
  // Adding "a/b/c" records "a" and "a/b", so a later file "a" is refused.
  for (std::size_t i = p.find('/'); i != std::string_view::npos; i = p.find('/', i + 1))
    folders_.emplace(p.substr(0, i));
  files_.emplace(path, source);
  return std::nullopt;
}

}  // namespace store
