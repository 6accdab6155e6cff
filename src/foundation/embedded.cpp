/*
 * Finds a built-in file by exact path with a binary search, which works only while files() stays
 * sorted by path.
 */
#include "foundation/embedded.h"

#include <algorithm>

namespace embedded {

std::optional<std::string_view> find(std::string_view path) {
  const auto table = files();
  const auto it = std::lower_bound(table.begin(), table.end(), path,
                                   [](const File& f, std::string_view p) { return f.path < p; });
  if (it == table.end() || it->path != path) return std::nullopt;
  return it->data;
}

}  // namespace embedded
