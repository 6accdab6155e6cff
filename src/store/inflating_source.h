// A gzip-compressed body inflated on a thread of its own, ahead of the
// archive reader that takes its output.
//
// Inflating is most of the work of reading a tar.gz; done inside the tar
// reader's calls it adds to the time of every entry's parsing, copying and
// file creation. Here it runs beside them and hands its output over in a few
// bounded blocks, so at most kBlocks * kBlockBytes of inflated bytes wait.
// Input that is not gzip passes through unchanged, as libarchive's own
// filter lets it.
#pragma once

#include <cstddef>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/runtime/blocking_queue.h"
#include "store/archive.h"
#include "store/mapped_buffer.h"

namespace store {

class InflatingSource final : public ArchiveSource {
 public:
  static constexpr std::size_t kBlocks = 4;
  static constexpr std::size_t kBlockBytes = 64 * 1024;  // what the gzip filter gives at most

  // Starts inflating `compressed`, which must outlive this.
  explicit InflatingSource(ArchiveSource& compressed);
  InflatingSource(const InflatingSource&) = delete;
  InflatingSource& operator=(const InflatingSource&) = delete;
  // Stops the inflating, interrupting a read of the compressed source in
  // progress, and waits for it.
  ~InflatingSource() override;

  // The next inflated bytes; fails with the text of fault() once inflating failed.
  std::expected<std::string_view, std::string> read() override;
  // Why inflating failed: Source when the compressed source failed, else
  // Invalid with "invalid archive: ..." (a malformed gzip stream).
  std::optional<ArchiveError> fault();

 private:
  void run();
  // Records how inflating ended (nullopt: at the end of the stream) and
  // tells the reader, once it has taken the blocks before it.
  void finish(std::optional<ArchiveError> fault);

  ArchiveSource& compressed_;
  MappedBuffer blocks_{kBlocks * kBlockBytes};
  // Blocks go round: free ones to the inflating, filled ones to the reader.
  // Stopping aborts `free_`, so that the inflating waits for no block.
  runtime::BlockingQueue<char*> free_;
  runtime::BlockingQueue<std::pair<char*, std::size_t>> ready_;
  char* held_ = nullptr;  // the block the reader holds; the reader's own
  std::mutex faultMu_;
  std::optional<ArchiveError> fault_;
  std::thread thread_;  // last: started once everything it uses exists
};

}  // namespace store
