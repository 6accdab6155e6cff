/*
 * Writes response heads and complete refusals as HTTP/1 text, appending to the caller's string.
 * Both kinds of answer share the status line helpers, and a refusal also uses the reason text in
 * its body. An ordinary head takes its framing and connection fields from the struct and copies
 * the other headers in their stored order.
 */
#include "platform/http/response_head.h"

#include <charconv>
#include <chrono>
#include <ctime>

#include <boost/beast/http/status.hpp>

#include "platform/http/file_responder.h"

namespace http {

namespace {

void appendNumber(std::string& out, std::uint64_t v) {
  // The largest 64-bit value has 20 digits, so to_chars cannot run out of room here.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendReason(std::string& out, int status) {
  std::string_view r = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  // Beast answers an unknown code with a placeholder in angle brackets; such a code is written as
  // "status code 299" instead.
  if (r.empty() || r.front() == '<') {
    out += "status code ";
    appendNumber(out, static_cast<std::uint64_t>(status));
    return;
  }
  out += r;
}

void appendStatusLine(std::string& out, std::string_view version, int status) {
  out += version;
  appendNumber(out, static_cast<std::uint64_t>(status));
  out += ' ';
  appendReason(out, status);
  out += "\r\n";
}

}  // namespace

bool statusAllowsBody(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

void appendResponseHead(std::string& out, const ResponseHead& head) {
  appendStatusLine(out, head.version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ", head.status);
  bool haveDate = false;
  for (const auto& [name, value] : head.headers.fields()) {
    // Dropped here because these fields are written below from the struct; passing them on could
    // send two lengths that disagree.
    if (iequals(name, "Content-Length") || iequals(name, "Connection") || iequals(name, "Transfer-Encoding")) continue;
    if (iequals(name, "Date")) haveDate = true;
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (!haveDate) {
    out += "Date: ";
    out += head.date;
    out += "\r\n";
  }
  // A length of 0 is sent as well, which tells a client on a kept connection that no body follows.
  if (statusAllowsBody(head.status)) {
    out += "Content-Length: ";
    appendNumber(out, head.contentLength);
    out += "\r\n";
  }
  // Persistence is the default in 1.1 and must be announced in 1.0, so only the two departures
  // from the default need a field.
  if (!head.keepAlive) out += "Connection: close\r\n";
  else if (head.version < 11) out += "Connection: keep-alive\r\n";
  out += "\r\n";
}

void appendRefusal(std::string& out, int status, std::string_view detail) {
  // The body repeats the status line's text; its length is known before it is written.
  std::string body;
  // With status 400 and detail "missing required Host header" the body reads "400 Bad Request:
  // missing required Host header".
  appendNumber(body, static_cast<std::uint64_t>(status));
  body += ' ';
  appendReason(body, status);
  if (!detail.empty()) {
    body += ": ";
    body += detail;
  }
  appendStatusLine(out, "HTTP/1.1 ", status);
  out += "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: ";
  appendNumber(out, body.size());
  out += "\r\n\r\n";
  out += body;
}

std::string_view currentHttpDate() {
  thread_local std::time_t cachedSecond = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  // Testing for a difference, not for a later time, also refreshes the text when the clock is set
  // back. The returned view points into this thread's string, so a later call on the thread may
  // overwrite what it shows.
  if (now != cachedSecond) {
    cachedSecond = now;
    cached = formatHttpDate(std::chrono::system_clock::from_time_t(now));
  }
  return cached;
}

}  // namespace http
