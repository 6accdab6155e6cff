#include "store/inflating_source.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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
  for (std::size_t i = 0; i < kBlocks; ++i) free_.push(blocks_.data() + i * kBlockBytes);
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    finish(ArchiveError{ArchiveError::Kind::Storage, std::string("archive: cannot start a thread: ") + e.what()});
  }
}

InflatingSource::~InflatingSource() {
  const bool running = !ready_.ended();
  free_.abort();
  // The reader stopped early: the inflating may wait for body bytes that a
  // stalled client never sends.
  if (running) compressed_.interrupt();
  if (thread_.joinable()) thread_.join();
}

std::expected<std::string_view, std::string> InflatingSource::read() {
  if (held_ != nullptr) free_.push(std::exchange(held_, nullptr));
  if (auto ready = ready_.pop()) {
    held_ = ready->first;
    return std::string_view(ready->first, ready->second);
  }
  if (auto f = fault()) return std::unexpected(std::move(f->message));
  return std::string_view();
}

std::optional<ArchiveError> InflatingSource::fault() {
  std::lock_guard lock(faultMu_);
  return fault_;
}

void InflatingSource::finish(std::optional<ArchiveError> fault) {
  {
    std::lock_guard lock(faultMu_);
    fault_ = std::move(fault);
  }
  ready_.close();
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
  // Each piece the filter gives goes on at once, as the tar reader would
  // have taken it: nothing waits for a block to fill.
  for (;;) {
    const void* piece = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int r = archive_read_data_block(a.get(), &piece, &size, &offset);
    if (r == ARCHIVE_EOF) return finish(std::nullopt);
    if (r < ARCHIVE_WARN) return finish(failure());
    for (const char* p = static_cast<const char*>(piece); size > 0;) {
      auto block = free_.pop();
      if (!block) return finish(std::nullopt);  // the reader is gone
      const std::size_t n = std::min(size, kBlockBytes);
      std::memcpy(*block, p, n);
      ready_.push({*block, n});
      p += n;
      size -= n;
    }
  }
}

}  // namespace store
