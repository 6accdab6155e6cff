// A request body sent in pieces as libcurl asks for them: bytes held in
// memory and files read from disk as they go, with the whole length known
// up front. The deploy's two forms (multipart_body.h, tar_body.h) are built
// of such pieces.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace cli {

class StreamedBody {
 public:
  StreamedBody(const StreamedBody&) = delete;
  StreamedBody& operator=(const StreamedBody&) = delete;
  virtual ~StreamedBody();

  virtual std::string contentType() const = 0;
  std::uint64_t size() const;
  // Starts over from the first byte (for a retried request).
  void rewind();
  // Fills up to `n` bytes; 0 at the end. An error when a file cannot be read
  // or no longer has the size it had when it was added.
  std::expected<std::size_t, std::string> read(char* out, std::size_t n);
  // How many files have been sent whole.
  std::size_t filesDone() const { return filesDone_; }

 protected:
  StreamedBody() = default;
  void addBytes(std::string bytes);
  void addFileContent(std::string source, std::uint64_t size);

 private:
  struct Piece {
    std::optional<std::string> bytes;  // else the file's content
    std::string source;  // the file's path
    std::uint64_t size = 0;
  };
  void closeFile();

  std::vector<Piece> pieces_;
  std::size_t piece_ = 0;
  std::uint64_t offset_ = 0;
  int file_ = -1;  // the file being read
  std::size_t filesDone_ = 0;
};

}  // namespace cli
