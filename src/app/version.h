// The service's version, as the start-up log names it.
#pragma once

#include <string_view>

namespace app {

inline constexpr std::string_view kVersion = "0.1.0";

}  // namespace app
