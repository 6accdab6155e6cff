// The bytes of a response head. Pure apart from the clock behind
// currentHttpDate; on the path of every answer, so it only appends to a
// buffer the connection keeps.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/message.h"

namespace http {

struct ResponseHead {
  unsigned version = 11;  // the request's: 10 or 11
  int status = 200;
  const Headers& headers;
  std::uint64_t contentLength = 0;  // of the body; not sent for statuses that have none
  bool keepAlive = true;
  std::string_view date;  // the Date field, unless the headers carry one
};

// Appends the status line, the fields and the blank line. Content-Length,
// Connection and Transfer-Encoding come from the head's members, never from
// the headers.
void appendResponseHead(std::string& out, const ResponseHead& head);

// Appends a whole plain-text answer that refuses a request and closes the
// connection: "<status> <text>[: <detail>]".
void appendRefusal(std::string& out, int status, std::string_view detail);

// False for 1xx, 204 and 304.
bool statusAllowsBody(int status);

// The current time as an HTTP date, formatted at most once a second per thread.
std::string_view currentHttpDate();

inline constexpr std::string_view kContinueResponse = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace http
