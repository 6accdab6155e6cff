// Where the login page goes after signing in, given its ?next=: a path of
// the application host, or the application's own /view URL (the sign-in
// round trip onto an artifact's host); anything else, and none, is "/".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pages {

std::string loginTarget(const std::optional<std::string>& next, std::string_view appURL);

}  // namespace pages
