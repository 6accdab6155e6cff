// Sizes as people read them.
#pragma once

#include <cstdint>
#include <string>

namespace text {

// "1023 B", "1.5 KB", "256.0 MB".
std::string humanBytes(std::int64_t n);

}  // namespace text
