// The request and response types that handlers see. They keep Beast and Asio
// internals out of handler code: a handler reads a Request (and its body through
// BodyReader) and fills a Response, which the server then writes.
#pragma once

#include <any>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace http {

namespace asio = boost::asio;

// Case-insensitive ASCII comparison of header names.
bool iequals(std::string_view a, std::string_view b);

// An ordered list of header fields; names compare case-insensitively.
class Headers {
 public:
  // First value of the field, if present.
  std::optional<std::string_view> get(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  // Replaces every field of that name by one field.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void erase(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  static constexpr std::size_t kTypicalFields = 8;
  std::vector<std::pair<std::string, std::string>> fields_;
};

enum class BodyErrorKind {
  TooLarge,   // the handler's limit was exceeded: "http: request body too large"
  Truncated,  // the client closed the connection or sent a malformed body
  Io,
};

struct BodyError {
  BodyErrorKind kind;
  std::string message;
};

// Streams the request body from the socket. The first read answers a pending
// "Expect: 100-continue". Reads return 0 at the end of the body.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reading past `limit` bytes in total fails with TooLarge and marks the
  // connection to be closed after the answer.
  virtual void setLimit(std::uint64_t limit) = 0;
  // The handler reads no more of the body (it refused the request before or
  // while reading it): what is left is not drained, and the connection is
  // closed after the answer.
  virtual void abandon() {}
  // The body's bytes the handler has read so far.
  virtual std::uint64_t bytesRead() const { return 0; }
  virtual asio::awaitable<std::expected<std::size_t, BodyError>> read(char* buf, std::size_t size) = 0;
};

struct Request {
  std::string method;  // as sent, e.g. "GET"; HEAD requests keep "HEAD"
  std::string target;  // request target as sent
  std::string path;    // target's path, still percent-encoded
  std::string query;   // text after "?", without it; empty when none
  unsigned version = 11;  // 10 or 11
  Headers headers;
  std::optional<std::uint64_t> contentLength;  // declared Content-Length
  bool chunked = false;                        // Transfer-Encoding: chunked
  std::string remoteAddress;

  // The route pattern that the router matched ("redirect" for its
  // redirects), for the metrics and the logs; empty before routing.
  std::string route;
  // Path parameters set by the router, already percent-decoded.
  std::vector<std::pair<std::string, std::string>> params;
  // Request-scoped values attached by wrappers (e.g. the signed-in user).
  std::any locals;

  BodyReader* body = nullptr;

  std::string_view param(std::string_view name) const;
  // Decoded path (percent-decoding only, "+" stays as it is).
  std::string decodedPath() const;
  // First value of query parameter `name`, decoded ("+" is a space).
  std::optional<std::string> queryParam(std::string_view name) const;
  // The authority of an absolute-form target, else the Host header, without
  // changes ("" when absent).
  std::string_view host() const;
  bool isHead() const { return method == "HEAD"; }
};

// One piece of a response body: bytes in memory, or a range of the response's file.
struct BodySegment {
  std::string bytes;                // owned bytes (used when view is empty and !fromFile)
  std::string_view view;            // bytes owned elsewhere that outlive the response
  bool fromFile = false;
  std::int64_t offset = 0;          // file range, when fromFile
  std::int64_t length = 0;
};

// An open file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

struct Response {
  int status = 200;
  Headers headers;
  // The body is `body` unless `segments` is non-empty; then it is the
  // concatenation of the segments. Content-Length is computed by the server.
  std::string body;
  std::vector<BodySegment> segments;
  UniqueFd file;  // the file that fromFile segments refer to
  // Close the connection after this response.
  bool close = false;
};

using Handler = std::function<asio::awaitable<void>(Request&, Response&)>;

}  // namespace http
