// Alias names from what a CI job has at hand: a branch name
// ("feature/Login_Page"), "pr-42". The service takes 1 to 25 characters of
// a-z, 0-9 and '-' (so that "<alias>--<id>" is one DNS label); a branch name
// is folded into one: lower-cased, each run of other characters one '-',
// no '-' at either end. A longer result keeps its first 16 characters
// (without a '-' that ends them), '-', and the first 8 hex digits of the
// SHA-256 of the name as given, so two long branch names that start alike
// stay apart.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace cli {

inline constexpr std::size_t kMaxAliasLength = 25;

// The fold, given the name's SHA-256 (64 hex digits; read only when the
// folded name is too long). Empty when the name holds no letter or digit.
std::string foldAliasName(std::string_view name, std::string_view sha256Hex);

// The fold with the digest computed here; a usage message for a name that
// folds to nothing, or the reason libcrypto could not hash it.
std::expected<std::string, std::string> aliasName(std::string_view name);

}  // namespace cli
