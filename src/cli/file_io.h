// Small whole-file reads and writes for the command's own state files.
#pragma once

#include <sys/types.h>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace cli {

// The whole file; nullopt when it cannot be opened.
std::optional<std::string> readWholeFile(const std::filesystem::path& path);

// Writes through a temporary file beside `path` created with `mode`, then
// renames it over `path`: a reader sees the old or the new content, and the
// content is never readable with wider permissions than `mode`.
std::expected<void, std::string> replaceFile(const std::filesystem::path& path, const std::string& content, mode_t mode);

}  // namespace cli
