// New files under names that were never used before, for staged uploads,
// files held aside and journals in the staging folder.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "platform/http/message.h"

namespace store {

// A new file "<prefix><random number>" in `dir`, opened for writing and
// created exclusively: an existing file is never reused. Fails with errno.
std::expected<std::pair<http::UniqueFd, std::string>, int> createUnique(const std::string& dir,
                                                                        std::string_view prefix);

}  // namespace store
