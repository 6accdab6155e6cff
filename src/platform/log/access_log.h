// A log of whole lines (one per answered request) written off the request
// path: each thread appends to a buffer of its own, and a writer thread
// takes the buffers and writes them out every few milliseconds. A buffer
// that is full when a line comes drops the line and counts it: a request
// never waits for the disk.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace logging {

class AccessLog {
 public:
  // `target` is "stdout" or a file path, opened for appending (created with
  // mode 0640). The error is the system's text.
  static std::expected<std::unique_ptr<AccessLog>, std::string> open(const std::string& target);
  ~AccessLog();  // writes what is buffered, then ends the writer
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  // Appends one line (a newline is added).
  void write(std::string_view line);
  // The file is opened again by the writer (after logrotate moved it).
  void reopen();
  // Lines dropped so far because the writer fell behind.
  std::uint64_t dropped() const;

  // Most bytes one thread's buffer holds before lines are dropped.
  static constexpr std::size_t kBufferLimit = 8u << 20;

 private:
  struct Impl;
  explicit AccessLog(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace logging
