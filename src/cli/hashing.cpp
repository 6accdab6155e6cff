/*
 * Turns a list of files into their SHA-256 digests. hashFiles starts from the digests already
 * known, works out how many threads the rest needs, and runs one work loop on each of them. The
 * loops draw indexes from a shared atomic counter and call hashOne, which reads a file in chunks
 * through the worker's own buffer. The first error stops the drawing of further indexes and
 * becomes the result.
 */
#include "cli/hashing.h"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "cli/crypto_library.h"

namespace cli {

namespace {

constexpr std::size_t kChunk = 256 * 1024;

std::expected<std::string, std::string> hashOne(const CryptoLibrary& crypto, const LocalFile& f, std::vector<char>& buf,
                                                HashCounters* counters) {
  const int fd = ::open(f.Source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("cannot read " + f.Source + ": " + std::strerror(errno));
  Sha256 h(crypto);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, so the read's error is kept first.
      const int err = errno;
      ::close(fd);
      return std::unexpected("cannot read " + f.Source + ": " + std::strerror(err));
    }
    if (n == 0) break;
    h.update(buf.data(), static_cast<std::size_t>(n));
    if (counters) counters->Bytes += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  auto hex = h.finishHex();
  if (!hex) return std::unexpected(std::move(hex.error()));
  if (counters) ++counters->Files;
  return std::move(*hex);
}

}  // namespace

std::expected<std::vector<std::string>, std::string> hashFiles(std::span<const LocalFile> files, unsigned threads,
                                                               HashCounters* counters, std::vector<std::string> known) {
  // hardware_concurrency may return 0 when it cannot tell; the clamp makes that one thread.
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  threads = static_cast<unsigned>(std::min<std::size_t>(threads, std::max<std::size_t>(files.size(), 1)));
  std::vector<std::string> out = std::move(known);
  out.resize(files.size());
  const auto unknown = static_cast<std::size_t>(std::count(out.begin(), out.end(), std::string()));
  // Known digests need no thread: 100 files with 2 unknown get at most 2 workers, and with none
  // unknown one worker just advances the counters.
  threads = static_cast<unsigned>(std::min<std::size_t>(threads, std::max<std::size_t>(unknown, 1)));
  const CryptoLibrary* crypto = nullptr;
  if (unknown > 0) {
    auto lib = cryptoLibrary();
    if (!lib) return std::unexpected(std::move(lib.error()));
    crypto = *lib;
  }
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::optional<std::string> firstError;

  auto work = [&] {
    std::vector<char> buf(kChunk);
    // Each index goes to one worker only, so out[i] is written without a lock.
    for (std::size_t i; !failed && (i = next++) < files.size();) {
      if (!out[i].empty()) {
        if (counters) {
          counters->Bytes += files[i].Size;
          ++counters->Files;
        }
        continue;
      }
      auto hex = hashOne(*crypto, files[i], buf, counters);
      if (!hex) {
        std::lock_guard lock(mu);
        if (!firstError) firstError = std::move(hex.error());
        failed = true;
        return;
      }
      out[i] = std::move(*hex);
    }
  };
  {
    // The calling thread is a worker too, hence t from 1. The jthreads join at the end of this
    // block, so firstError and out are read only after the workers have finished.
    std::vector<std::jthread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
  }
  if (firstError) return std::unexpected(std::move(*firstError));
  return out;
}

}  // namespace cli
