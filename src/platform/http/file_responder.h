// Answers a request with the content of a file: byte ranges, conditional
// requests, Last-Modified, HEAD. Disk files go out with sendfile(2).
#pragma once

#include <chrono>
#include <cstddef>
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

// A Range header asking for more ranges than this is ignored: the whole file
// is sent (as RFC 9110 allows), never a multipart answer many times the
// header's size.
inline constexpr std::size_t kMaxRanges = 100;

// TooMany: more than kMaxRanges ranges were asked for; `out` is left empty.
enum class RangeResult { None, Ok, Unsatisfiable, Invalid, TooMany };

// Parses a Range header value against a file of `size` bytes.
RangeResult parseRange(std::string_view header, std::int64_t size, std::vector<ByteRange>& out);

// What a request's preconditions (If-Match, If-Unmodified-Since,
// If-None-Match, If-Modified-Since, If-Range) decide for a resource with the
// given modification time and entity tag (empty: none is sent).
enum class Precondition { Proceed, NotModified, Failed };
struct PreconditionResult {
  Precondition outcome = Precondition::Proceed;
  bool useRange = false;  // a Range header is present and If-Range lets it apply
};
PreconditionResult checkPreconditions(std::string_view method, const Headers& headers,
                                      std::optional<std::chrono::system_clock::time_point> modTime,
                                      std::string_view etag = {});

// HTTP-date formatting and parsing (IMF-fixdate; parsing also takes RFC 850 and asctime).
std::string formatHttpDate(std::chrono::system_clock::time_point t);
std::optional<std::chrono::system_clock::time_point> parseHttpDate(std::string_view s);

}  // namespace http
