// Lists of entries with a `Path` member kept sorted by path, each path once:
// the folder's record and the artifact's manifest.
#pragma once

#include <algorithm>
#include <string_view>
#include <vector>

namespace cli {

// Sorts by path (a list that already is, as written, is left as it is) and
// keeps the first entry of each path.
template <typename Entry>
void sortByPath(std::vector<Entry>& list) {
  const auto before = [](const Entry& a, const Entry& b) { return a.Path < b.Path; };
  if (!std::is_sorted(list.begin(), list.end(), before)) std::stable_sort(list.begin(), list.end(), before);
  list.erase(std::unique(list.begin(), list.end(), [](const Entry& a, const Entry& b) { return a.Path == b.Path; }),
             list.end());
}

// The entry at `path` of a list sorted by sortByPath, or null.
template <typename Entry>
const Entry* findByPath(const std::vector<Entry>& list, std::string_view path) {
  const auto it = std::lower_bound(list.begin(), list.end(), path,
                                   [](const Entry& e, std::string_view p) { return e.Path < p; });
  return it != list.end() && it->Path == path ? &*it : nullptr;
}

}  // namespace cli
