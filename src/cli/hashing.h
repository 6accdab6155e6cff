// SHA-256 of a folder's files on several threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "cli/folder.h"

namespace cli {

// Counters the hashing threads advance, for a progress display to read.
struct HashCounters {
  std::atomic<std::uint64_t> Bytes{0};
  std::atomic<std::size_t> Files{0};
};

// The digests in the files' order, 64 lower-case hex digits each; a file
// whose `known[i]` is not empty keeps that one unread. `threads` 0 picks one
// per core (at most 8: beyond that the disk decides). The first file that
// cannot be read fails the whole.
std::expected<std::vector<std::string>, std::string> hashFiles(std::span<const LocalFile> files, unsigned threads = 0,
                                                               HashCounters* counters = nullptr,
                                                               std::vector<std::string> known = {});

}  // namespace cli
