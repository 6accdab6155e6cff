// The texts of the limits that every way of storing files shares.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace store {

// The answer for a file of stored path `path` that is larger than
// MAX_FILE_BYTES (`maxFileBytes`).
std::string fileTooLargeMessage(std::string_view path, std::int64_t maxFileBytes);

}  // namespace store
