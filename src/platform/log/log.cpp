/*
 * Turns messages into whole lines on standard error. The printf-style function only formats its
 * text and passes it to the other one, which adds the time and any missing newline before taking
 * the mutex, so the lock covers just the writing.
 */
#include "platform/log/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace logging {

namespace {
std::mutex logMutex;
}

void line(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char prefix[32];
  std::size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);

  std::string text;
  text.reserve(n + message.size() + 1);
  text.append(prefix, n);
  text.append(message);
  if (text.empty() || text.back() != '\n') text.push_back('\n');

  // One write per line under the lock, so lines from different threads never mix.
  std::lock_guard lock(logMutex);
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
}

void printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // Measuring uses up an argument list, so it gets a copy and the original is left for the real
  // formatting.
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string text;
  if (n > 0) {
    text.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), fmt, ap);
    text.resize(static_cast<std::size_t>(n));
  }
  va_end(ap);
  line(text);
}

}  // namespace logging
