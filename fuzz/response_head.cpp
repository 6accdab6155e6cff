// The response-head writer on any status, length and handler fields. The head
// must be read back as exactly one message head: the status line for the
// version, the handler's fields in their order without any framing field of
// its own, one Date, a Content-Length with the body's length exactly when the
// status has a body, and the Connection field keep-alive needs. The refusal
// for the same status must say its own length truly.
// Input: "<status> <length>" on the first line, "<version> [close]" on the
// second, then one "name:value" field a line (a line feed or carriage return
// never reaches a field: handlers can't set one).
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "platform/http/response_head.h"

namespace {

bool isFraming(std::string_view name) {
  return http::iequals(name, "Content-Length") || http::iequals(name, "Connection") ||
         http::iequals(name, "Transfer-Encoding");
}

// The next line of `head` (without its CRLF), taken off it.
std::string_view nextLine(std::string_view& head) {
  std::size_t end = head.find("\r\n");
  FUZZ_CHECK(end != std::string_view::npos);
  std::string_view line = head.substr(0, end);
  head.remove_prefix(end + 2);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view first = fuzz::takeLine(in);
  long long n = fuzz::number(first);
  int status = static_cast<int>(n >= 100 && n <= 599 ? n : n % 500 + 100);
  auto space = first.find(' ');
  auto length = static_cast<std::uint64_t>(fuzz::number(space == std::string_view::npos ? "" : first.substr(space + 1)));
  std::string_view second = fuzz::takeLine(in);
  unsigned version = fuzz::number(second, 11) == 10 ? 10 : 11;
  bool keepAlive = second.find("close") == std::string_view::npos;
  http::Headers headers;
  std::string_view detail;
  while (!in.empty()) {
    std::string_view line = fuzz::takeLine(in);
    if (line.find('\r') != std::string_view::npos) continue;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      detail = line;
      continue;
    }
    headers.add(line.substr(0, colon), line.substr(colon + 1));
  }
  constexpr std::string_view kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

  std::string out;
  http::appendResponseHead(out, http::ResponseHead{.version = version,
                                                   .status = status,
                                                   .headers = headers,
                                                   .contentLength = length,
                                                   .keepAlive = keepAlive,
                                                   .date = kDate});
  std::string_view head = out;
  FUZZ_CHECK(head.find("\r\n\r\n") == head.size() - 4);
  std::string statusLine = (version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ") + std::to_string(status) + " ";
  std::string_view line = nextLine(head);
  FUZZ_CHECK(line.starts_with(statusLine) && line.size() > statusLine.size());
  std::string reason(line.substr(statusLine.size()));  // out is reused below

  bool haveDate = false;
  for (const auto& [name, value] : headers.fields()) {
    if (isFraming(name)) continue;
    haveDate = haveDate || http::iequals(name, "Date");
    FUZZ_CHECK(nextLine(head) == name + ": " + value);
  }
  if (!haveDate) FUZZ_CHECK(nextLine(head) == "Date: " + std::string(kDate));
  if (http::statusAllowsBody(status)) FUZZ_CHECK(nextLine(head) == "Content-Length: " + std::to_string(length));
  if (!keepAlive) FUZZ_CHECK(nextLine(head) == "Connection: close");
  else if (version == 10) FUZZ_CHECK(nextLine(head) == "Connection: keep-alive");
  FUZZ_CHECK(head == "\r\n");

  out.clear();
  http::appendRefusal(out, status, detail);
  std::string_view refusal = out;
  std::size_t end = refusal.find("\r\n\r\n");
  FUZZ_CHECK(end != std::string_view::npos);
  std::string_view body = refusal.substr(end + 4);
  std::string want = std::to_string(status) + " " + reason;
  if (!detail.empty()) want += ": " + std::string(detail);
  FUZZ_CHECK(body == want);
  FUZZ_CHECK(refusal.substr(0, end + 4) == "HTTP/1.1 " + want.substr(0, 4 + reason.size()) +
                                               "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                                               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  return 0;
}
