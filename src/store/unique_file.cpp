#include "store/unique_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace store {

namespace {

constexpr int kNameAttempts = 10000;

std::atomic<std::uint64_t> lastNumber{0};

}  // namespace

std::string freshName(std::string_view prefix) {
  return std::string(prefix) + std::to_string(lastNumber.fetch_add(1, std::memory_order_relaxed) + 1);
}

std::expected<std::pair<http::UniqueFd, std::string>, int> createUnique(const std::string& dir, std::string_view prefix) {
  // A file of that name can only be left from an earlier life of the folder.
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string path = dir + "/" + freshName(prefix);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{http::UniqueFd(fd), std::move(path)};
    if (errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

}  // namespace store
