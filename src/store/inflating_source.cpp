#include "store/inflating_source.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <system_error>

namespace store {

namespace {

// What the inflating archive's read callback pulls from; remembers the
// source's own error so that it is told apart from a malformed stream.
struct CompressedFeed {
  ArchiveSource& source;
  std::optional<std::string> failed;
  bool anyBytes = false;
};

la_ssize_t readCompressed(struct archive* a, void* client, const void** buffer) {
  auto& feed = *static_cast<CompressedFeed*>(client);
  auto got = feed.source.read();
  if (!got) {
    feed.failed = std::move(got.error());
    archive_set_error(a, EIO, "%s", feed.failed->c_str());
    return -1;
  }
  feed.anyBytes = feed.anyBytes || !got->empty();
  *buffer = got->data();
  return static_cast<la_ssize_t>(got->size());
}

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

}  // namespace

InflatingSource::InflatingSource(ArchiveSource& compressed) : compressed_(compressed) {
  for (std::size_t i = 0; i < kBlocks; ++i) free_.push_back(blocks_.data() + i * kBlockBytes);
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    fault_ = ArchiveError{ArchiveError::Kind::Storage, std::string("archive: cannot start a thread: ") + e.what()};
    ended_ = true;
  }
}

InflatingSource::~InflatingSource() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::expected<std::string_view, std::string> InflatingSource::read() {
  std::unique_lock lock(mu_);
  if (held_ != nullptr) {
    free_.push_back(std::exchange(held_, nullptr));
    cv_.notify_all();
  }
  cv_.wait(lock, [&] { return !ready_.empty() || ended_; });
  if (!ready_.empty()) {
    auto [block, n] = ready_.front();
    ready_.pop_front();
    held_ = block;
    return std::string_view(block, n);
  }
  if (fault_) return std::unexpected(fault_->message);
  return std::string_view();
}

std::optional<ArchiveError> InflatingSource::fault() {
  std::lock_guard lock(mu_);
  return fault_;
}

char* InflatingSource::freeBlock() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !free_.empty() || stop_; });
  if (stop_) return nullptr;
  char* b = free_.back();
  free_.pop_back();
  return b;
}

void InflatingSource::deliver(char* block, std::size_t n) {
  {
    std::lock_guard lock(mu_);
    ready_.emplace_back(block, n);
  }
  cv_.notify_all();
}

void InflatingSource::finish(std::optional<ArchiveError> fault) {
  {
    std::lock_guard lock(mu_);
    fault_ = std::move(fault);
    ended_ = true;
  }
  cv_.notify_all();
}

void InflatingSource::run() {
  // The "raw" format hands over the filtered stream as one entry's data;
  // the gzip filter steps aside for input that is not gzip.
  std::unique_ptr<struct archive, ArchiveFree> a(archive_read_new());
  if (!a) return finish(ArchiveError{ArchiveError::Kind::Storage, "archive: archive_read_new: out of memory"});
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_raw(a.get());
  CompressedFeed feed{compressed_, std::nullopt};
  const auto failure = [&]() -> ArchiveError {
    if (feed.failed) return {ArchiveError::Kind::Source, *feed.failed};
    const char* why = archive_error_string(a.get());
    return {ArchiveError::Kind::Invalid, std::string("invalid archive: ") + (why != nullptr ? why : "unreadable")};
  };
  struct archive_entry* entry = nullptr;
  if (archive_read_open(a.get(), &feed, nullptr, readCompressed, nullptr) != ARCHIVE_OK ||
      archive_read_next_header(a.get(), &entry) < ARCHIVE_WARN) {
    // Empty input is no stream at all: the archive reader judges it as such.
    if (!feed.failed && !feed.anyBytes) return finish(std::nullopt);
    return finish(failure());
  }
  for (;;) {
    char* block = freeBlock();
    if (block == nullptr) return finish(std::nullopt);  // the reader is gone
    const la_ssize_t n = archive_read_data(a.get(), block, kBlockBytes);
    if (n <= 0) {
      {
        std::lock_guard lock(mu_);
        free_.push_back(block);
      }
      return finish(n < 0 ? std::optional<ArchiveError>(failure()) : std::nullopt);
    }
    deliver(block, static_cast<std::size_t>(n));
  }
}

}  // namespace store
