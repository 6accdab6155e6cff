// The rules for an alias's name: it becomes the first part of a host label,
// "<name>--<artifact id>", which must stay one DNS label (at most 63
// characters) and never read as a version's host, "<artifact id>--v<n>".
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace store {

inline constexpr std::size_t kMaxAliasChars = 25;

// Why `name` cannot be an alias ("invalid alias: " + it is the 400 answer);
// nothing when it can.
std::optional<std::string> aliasNameFault(std::string_view name);

}  // namespace store
