// Files of the web folder built into the executable.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace embedded {

struct File {
  std::string_view path;  // relative to web/, e.g. "static/app.js"
  std::string_view data;
};

// Sorted by path.
std::span<const File> files();
std::optional<std::string_view> find(std::string_view path);

}  // namespace embedded
