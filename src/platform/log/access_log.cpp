/*
 * Request threads append lines to per-thread buffers, and one writer thread moves that text to the
 * descriptor. A thread's first write registers its buffer under the log's lock; after that,
 * writing to the same log takes just the buffer's own lock. The writer wakes on a timer or a
 * notification, empties the buffers, reopens the file if asked and writes the batch. On
 * destruction the writer is joined before the descriptor is closed, so the last batch still has
 * somewhere to go.
 */
#include "platform/log/access_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace logging {

namespace {

// One thread's lines since the writer last took them.
struct Buffer {
  std::mutex mu;  // its own thread and the writer: never another event loop
  std::string text;
  std::uint64_t dropped = 0;
};

bool writeAll(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // The kernel may accept less than it was given: if it takes 60 of 100 bytes, the next round
    // sends the other 40.
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  return true;
}

constexpr auto kFlushEvery = std::chrono::milliseconds(50);

}  // namespace

struct AccessLog::Impl {
  std::string target;
  int fd = -1;
  bool ownsFd = false;

  std::mutex mu;  // buffers and the writer's wake-up
  std::condition_variable wake;
  std::vector<std::unique_ptr<Buffer>> buffers;
  bool stopping = false;
  std::atomic<bool> reopenWanted{false};
  std::thread writer;
  // Each thread finds its buffer for this log by the log's serial number.
  std::uint64_t serial = 0;

  static std::expected<int, std::string> openFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    return fd;
  }

  Buffer& own() {
    thread_local std::uint64_t ownerSerial = 0;
    thread_local Buffer* mine = nullptr;
    // The serial is compared, not the log's address, because a new log may be placed where a
    // destroyed one was and the cached pointer would then dangle.
    if (ownerSerial != serial || !mine) {
      std::lock_guard lock(mu);
      buffers.push_back(std::make_unique<Buffer>());
      mine = buffers.back().get();
      ownerSerial = serial;
    }
    return *mine;
  }

  void flushOnce(std::string& batch) {
    std::vector<Buffer*> all;
    {
      std::lock_guard lock(mu);
      for (auto& b : buffers) all.push_back(b.get());
    }
    // The log's lock is already released here. The pointers stay valid because each buffer sits
    // behind a unique_ptr and is not removed while the log lives.
    for (Buffer* b : all) {
      std::string taken;
      {
        std::lock_guard lock(b->mu);
        // Swapping keeps the lock for a moment only, however much text has gathered.
        taken.swap(b->text);
      }
      batch += taken;
    }
    if (reopenWanted.exchange(false) && ownsFd) {
      // The old descriptor is closed only once the new one is open. Text taken above goes to the
      // new file.
      if (auto fresh = openFile(target)) {
        ::close(fd);
        fd = *fresh;
      }
    }
    if (!batch.empty()) {
      (void)writeAll(fd, batch);
      batch.clear();
    }
  }

  void run() {
    std::string batch;
    std::unique_lock lock(mu);
    while (!stopping) {
      // No predicate is needed: a spurious wake-up just flushes early, and a missed notification
      // costs at most 50 ms.
      wake.wait_for(lock, kFlushEvery);
      lock.unlock();
      flushOnce(batch);
      lock.lock();
    }
    lock.unlock();
    // Picks up lines buffered after the last pass in the loop.
    flushOnce(batch);
  }
};

std::expected<std::unique_ptr<AccessLog>, std::string> AccessLog::open(const std::string& target) {
  auto impl = std::make_unique<Impl>();
  impl->target = target;
  if (target == "stdout") {
    impl->fd = STDOUT_FILENO;
  } else {
    auto fd = Impl::openFile(target);
    if (!fd) return std::unexpected(fd.error());
    impl->fd = *fd;
    impl->ownsFd = true;
  }
  static std::atomic<std::uint64_t> serials{0};
  impl->serial = ++serials;
  Impl* raw = impl.get();
  impl->writer = std::thread([raw] { raw->run(); });
  return std::unique_ptr<AccessLog>(new AccessLog(std::move(impl)));
}

AccessLog::AccessLog(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AccessLog::~AccessLog() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->wake.notify_one();
  impl_->writer.join();
  if (impl_->ownsFd) ::close(impl_->fd);
}

void AccessLog::write(std::string_view line) {
  Buffer& b = impl_->own();
  std::lock_guard lock(b.mu);
  // The 1 is the newline. With 8388600 bytes buffered, a line of 7 still fits exactly and a line
  // of 8 is dropped.
  if (b.text.size() + line.size() + 1 > kBufferLimit) {
    ++b.dropped;
    return;
  }
  b.text.append(line);
  b.text.push_back('\n');
}

void AccessLog::reopen() {
  impl_->reopenWanted = true;
  impl_->wake.notify_one();
}

std::uint64_t AccessLog::dropped() const {
  std::uint64_t n = 0;
  std::lock_guard lock(impl_->mu);
  for (auto& b : impl_->buffers) {
    std::lock_guard bl(b->mu);
    n += b->dropped;
  }
  return n;
}

}  // namespace logging
