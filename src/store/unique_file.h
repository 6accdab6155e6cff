// Names in an instance's staging folder that were never used before, for
// staged uploads and files held aside. The folder belongs to one process
// (its instance id is never given out again), so a number counted up by
// that process never repeats in it: recovery can tell by a name alone
// whether a file was moved there or away.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "platform/http/message.h"

namespace store {

// "<prefix><n>" with n never handed out before by this process.
std::string freshName(std::string_view prefix);

// A new file "<dir>/<freshName(prefix)>", opened for reading and writing, created
// exclusively: an existing file is never reused. Fails with errno.
std::expected<std::pair<http::UniqueFd, std::string>, int> createUnique(const std::string& dir, std::string_view prefix);

}  // namespace store
