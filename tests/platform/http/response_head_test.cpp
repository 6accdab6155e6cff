// The response-head bytes as a table, and the refusal the server sends for a
// head it does not accept.
#include "platform/http/response_head.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The date is passed in instead of read from a clock, so each row can spell out the whole head
// byte for byte.
constexpr std::string_view kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

// Compares whole heads, so the order of fields is tested as well as their content: the handler's
// fields first, then Date, Content-Length and Connection. Connection is written only where the
// wish differs from the version's default: keep-alive is silent in HTTP/1.1 and spoken in
// HTTP/1.0, while close is spoken in both.
TEST(ResponseHead, Table) {
  const struct {
    const char* name;
    // Major and minor digit in one number: 11 gives "HTTP/1.1" and 10 gives "HTTP/1.0".
    unsigned version;
    int status;
    Fields fields;
    // Needs the full 64 bits, since one row prints the largest value, 18446744073709551615. For
    // 103, 204 and 304 the length is left out of the head whatever is given here: the 304 row
    // passes 7 and expects no Content-Length.
    std::uint64_t length;
    bool keepAlive;
    std::string want;
  } cases[] = {
      {"keep-alive in HTTP/1.1 says nothing", 11, 200, {{"Content-Type", "text/plain"}}, 5, true,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "Content-Length: 5\r\n\r\n"},
      {"keep-alive in HTTP/1.0 is said", 10, 200, {}, 0, true,
       "HTTP/1.0 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 0\r\n"
       "Connection: keep-alive\r\n\r\n"},
      {"close in HTTP/1.1", 11, 404, {}, 9, false,
       "HTTP/1.1 404 Not Found\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 9\r\n"
       "Connection: close\r\n\r\n"},
      {"close in HTTP/1.0", 10, 500, {}, 0, false,
       "HTTP/1.0 500 Internal Server Error\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 0\r\n"
       "Connection: close\r\n\r\n"},
      {"framing fields come from the server alone", 11, 200,
       {{"content-length", "1"}, {"X-A", "1"}, {"CONNECTION", "keep-alive"}, {"Transfer-Encoding", "chunked"}},
       18446744073709551615u, true,
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "Content-Length: 18446744073709551615\r\n\r\n"},
      {"the handler's Date is kept, in its place", 11, 200, {{"date", "then"}, {"X-B", "2"}}, 1, true,
       "HTTP/1.1 200 OK\r\ndate: then\r\nX-B: 2\r\nContent-Length: 1\r\n\r\n"},
      {"repeated fields stay, in order", 11, 200, {{"Set-Cookie", "a=1"}, {"Vary", "x"}, {"Set-Cookie", "b=2"}}, 0,
       true,
       "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nVary: x\r\nSet-Cookie: b=2\r\n"
       "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 0\r\n\r\n"},
      {"304 has no length", 11, 304, {{"ETag", "\"e\""}}, 7, true,
       "HTTP/1.1 304 Not Modified\r\nETag: \"e\"\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"},
      {"204 has no length", 11, 204, {}, 0, false,
       "HTTP/1.1 204 No Content\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nConnection: close\r\n\r\n"},
      {"1xx has no length", 11, 103, {}, 0, true,
       "HTTP/1.1 103 status code 103\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"},
      {"a status without a text", 11, 299, {}, 0, true,
       "HTTP/1.1 299 status code 299\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 0\r\n\r\n"},
      {"partial content", 11, 206, {{"Content-Range", "bytes 0-0/10"}}, 1, true,
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-0/10\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "Content-Length: 1\r\n\r\n"},
  };
  std::string out;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Headers headers;
    // Uses add, because a row may repeat a name: both Set-Cookie fields have to reach the head,
    // with Vary still between them.
    for (const auto& [n, v] : c.fields) headers.add(n, v);
    // The string is shared by all rows, so it is emptied before each one; otherwise the head of
    // the previous row could stand in front of the expected bytes.
    out.clear();
    http::appendResponseHead(out, http::ResponseHead{.version = c.version,
                                                     .status = c.status,
                                                     .headers = headers,
                                                     .contentLength = c.length,
                                                     .keepAlive = c.keepAlive,
                                                     .date = kDate});
    EXPECT_EQ(out, c.want);
  }
}

// A refusal is a complete answer, head and body, built from the status and a detail. It speaks
// HTTP/1.1, says close and carries no Date. Content-Length counts the body: "400 Bad Request" is
// 15 bytes, ": " is 2 and "conflicting body length" is 23, which gives 40.
TEST(ResponseHead, Refusal) {
  const struct {
    int status;
    // When empty, the body ends after the status text, without the ": " separator: the 431 body is
    // 35 bytes, 4 for "431 " and 31 for the text.
    std::string_view detail;
    std::string want;
  } cases[] = {
      {400, "conflicting body length",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
       "Content-Length: 40\r\n\r\n400 Bad Request: conflicting body length"},
      {431, "",
       "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\nContent-Length: 35\r\n\r\n431 Request Header Fields Too Large"},
      {505, "",
       "HTTP/1.1 505 HTTP Version Not Supported\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\nContent-Length: 30\r\n\r\n505 HTTP Version Not Supported"},
      {598, "x",
       "HTTP/1.1 598 status code 598\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
       "Content-Length: 22\r\n\r\n598 status code 598: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    std::string out = "kept ";  // appends
    http::appendRefusal(out, c.status, c.detail);
    EXPECT_EQ(out, "kept " + c.want);
  }
}

}  // namespace
