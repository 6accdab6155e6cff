// The checks a request head must pass before its body is read or the handler
// sees it: the framing rules that keep this server and any server in front of
// it agreeing on where a request ends (Content-Length, Transfer-Encoding,
// version), plus Host, Expect, the head's size and the request target.
// Pure: it sees the fields as parsed, not the socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "platform/http/message.h"

namespace http {

// A request head as the parser read it.
struct RequestHead {
  std::string_view target;
  unsigned version = 11;  // 10 * major + minor, as sent (so also 20, 9, ...)
  const Headers& headers;
  std::size_t size = 0;  // bytes of the head as received, request line included
};

// How the request is framed and where its target points, once accepted. The
// views point into the head's target.
struct RequestFraming {
  std::optional<std::uint64_t> contentLength;
  bool chunked = false;
  // The client waits for "100 Continue" before it sends the body.
  bool expectContinue = false;
  std::string_view path;   // still percent-encoded; "*" for the asterisk form
  std::string_view query;  // after "?", without it
};

// Why a head is refused: the status, and a reason shown after the status
// text in the answer's body (empty: none). The connection closes after it.
struct Rejection {
  int status = 400;
  std::string_view reason;
  friend bool operator==(const Rejection&, const Rejection&) = default;
};

// The answers for heads that the parser itself refuses.
inline constexpr Rejection kMalformedHead{400, {}};
inline constexpr Rejection kHeadTooLarge{431, {}};

// `headLimit` bounds the head's size in bytes.
std::expected<RequestFraming, Rejection> checkRequestHead(const RequestHead& head, std::size_t headLimit);

}  // namespace http
