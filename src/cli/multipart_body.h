// A multipart/form-data body streamed from the files as it is sent, with
// its length known up front. Each file is a part whose field name is its
// stored path (quoted as the service reads it: a backslash before '"' and
// '\') and which carries no Content-Type, so the service decides that from
// the name.
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace cli {

class MultipartBody {
 public:
  explicit MultipartBody(std::string boundary);
  MultipartBody(const MultipartBody&) = delete;
  MultipartBody& operator=(const MultipartBody&) = delete;
  ~MultipartBody();

  void addText(const std::string& name, const std::string& fileName, std::string content, const std::string& contentType);
  void addFile(const std::string& name, std::filesystem::path source, std::uint64_t size);

  std::string contentType() const;
  std::uint64_t size() const;
  // Starts over from the first byte (for a retried request).
  void rewind();
  // Fills up to `n` bytes; 0 at the end. An error when a file cannot be read
  // or no longer has the size it had when it was added.
  std::expected<std::size_t, std::string> read(char* out, std::size_t n);
  // How many file parts have been sent whole.
  std::size_t filesDone() const { return filesDone_; }

  // The value of a quoted header parameter.
  static std::string quote(const std::string& s);

 private:
  struct Part {
    std::string head;  // delimiter line and headers, up to the empty line
    std::optional<std::string> text;
    std::filesystem::path source;
    std::uint64_t size = 0;
  };
  void closeFile();

  std::string boundary_;
  std::vector<Part> parts_;
  std::string tail_;
  // Position: part index (parts_.size() for the tail), then the piece
  // within it (0 head, 1 content), then the offset within that piece.
  std::size_t part_ = 0;
  int piece_ = 0;
  std::uint64_t offset_ = 0;
  std::FILE* file_ = nullptr;
  std::size_t filesDone_ = 0;
};

}  // namespace cli
