#include "cli/streamed_body.h"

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

void StreamedBody::addFileContent(std::filesystem::path source, std::uint64_t size) {
  pieces_.push_back(Piece{std::nullopt, std::move(source), size});
}

std::uint64_t StreamedBody::size() const {
  std::uint64_t n = 0;
  for (const auto& p : pieces_) n += p.size;
  return n;
}

void StreamedBody::closeFile() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
}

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
      if (!file_) {
        file_ = std::fopen(p.source.c_str(), "rbe");
        if (!file_) return std::unexpected("cannot read " + p.source.string() + ": " + std::strerror(errno));
      }
      const std::size_t got = want == 0 ? 0 : std::fread(out + filled, 1, want, file_);
      if (got < want) return std::unexpected(p.source.string() + " changed while it was being sent");
    }
    filled += want;
    offset_ += want;
    if (offset_ < p.size) continue;
    if (!p.bytes) {
      // A file that grew would not fit the length announced.
      const bool longer = std::fgetc(file_) != EOF;
      closeFile();
      if (longer) return std::unexpected(p.source.string() + " changed while it was being sent");
      ++filesDone_;
    }
    ++piece_;
    offset_ = 0;
  }
  return filled;
}

}  // namespace cli
