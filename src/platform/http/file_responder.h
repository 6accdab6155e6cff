// Answers a request with the content of a file: byte ranges, conditional
// requests, Last-Modified, HEAD. Disk files go out with sendfile(2).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/message.h"

namespace http {

struct FileContent {
  UniqueFd fd;                 // open disk file, or invalid for in-memory bytes
  std::string_view bytes;      // in-memory content (when fd is invalid); must outlive the response
  std::int64_t size = 0;
  std::optional<std::chrono::system_clock::time_point> modTime;
};

// Fills `res` for `req` (any method is treated as a read). Sets Content-Type,
// Accept-Ranges, Last-Modified (when modTime is set) and the body.
void serveContent(const Request& req, Response& res, std::string_view contentType, FileContent content);

struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;
};

enum class RangeResult { None, Ok, Unsatisfiable, Invalid };

// Parses a Range header value against a file of `size` bytes.
RangeResult parseRange(std::string_view header, std::int64_t size, std::vector<ByteRange>& out);

// HTTP-date formatting and parsing (IMF-fixdate; parsing also takes RFC 850 and asctime).
std::string formatHttpDate(std::chrono::system_clock::time_point t);
std::optional<std::chrono::system_clock::time_point> parseHttpDate(std::string_view s);

}  // namespace http
