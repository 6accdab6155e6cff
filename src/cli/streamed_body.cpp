#include "cli/streamed_body.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace cli {

StreamedBody::~StreamedBody() { closeFile(); }

void StreamedBody::addBytes(std::string bytes) {
  if (bytes.empty()) return;
  // Neighbouring bytes become one piece.
  if (!pieces_.empty() && pieces_.back().bytes) {
    *pieces_.back().bytes += bytes;
    pieces_.back().size = pieces_.back().bytes->size();
    return;
  }
  const auto n = bytes.size();
  pieces_.push_back(Piece{std::move(bytes), {}, n});
}

void StreamedBody::addFileContent(std::string source, std::uint64_t size) {
  pieces_.push_back(Piece{std::nullopt, std::move(source), size});
}

std::uint64_t StreamedBody::size() const {
  std::uint64_t n = 0;
  for (const auto& p : pieces_) n += p.size;
  return n;
}

void StreamedBody::closeFile() {
  if (file_ >= 0) ::close(file_);
  file_ = -1;
}

namespace {

// Reads up to `n` bytes, fewer only at the end of the file; -1 on an error.
ssize_t readFully(int fd, char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, out + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

void StreamedBody::rewind() {
  closeFile();
  piece_ = 0;
  offset_ = 0;
  filesDone_ = 0;
}

std::expected<std::size_t, std::string> StreamedBody::read(char* out, std::size_t n) {
  std::size_t filled = 0;
  while (filled < n && piece_ < pieces_.size()) {
    Piece& p = pieces_[piece_];
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n - filled, p.size - offset_));
    if (p.bytes) {
      std::memcpy(out + filled, p.bytes->data() + offset_, want);
    } else {
      // The file is read straight into libcurl's buffer, without a stdio
      // buffer between.
      if (file_ < 0) {
        file_ = ::open(p.source.c_str(), O_RDONLY | O_CLOEXEC);
        if (file_ < 0) return std::unexpected("cannot read " + p.source + ": " + std::strerror(errno));
      }
      const ssize_t got = want == 0 ? 0 : readFully(file_, out + filled, want);
      if (got < 0) return std::unexpected("cannot read " + p.source + ": " + std::strerror(errno));
      if (static_cast<std::size_t>(got) < want) return std::unexpected(p.source + " changed while it was being sent");
    }
    filled += want;
    offset_ += want;
    if (offset_ < p.size) continue;
    if (!p.bytes) {
      // A file that grew would not fit the length announced.
      char extra;
      const bool longer = readFully(file_, &extra, 1) != 0;
      closeFile();
      if (longer) return std::unexpected(p.source + " changed while it was being sent");
      ++filesDone_;
    }
    ++piece_;
    offset_ = 0;
  }
  return filled;
}

}  // namespace cli
