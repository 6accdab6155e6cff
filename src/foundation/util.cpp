#include "foundation/util.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/text/hex.h"

namespace foundation {

std::string randomToken() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A secret must never come from a weaker source.
      std::fputs("randomToken: secure random source failed\n", stderr);
      std::abort();
    }
    got += static_cast<std::size_t>(n);
  }
  return hex::encode(bytes, sizeof bytes);
}

std::string humanBytes(std::int64_t n) {
  char buf[64];
  if (n < 1024) {
    std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(n));
    return buf;
  }
  // The unit comes from the whole part before rounding (1048575 is "1024.0 KB").
  std::int64_t div = 1024;
  int exp = 0;
  for (std::int64_t x = n / 1024; x >= 1024; x /= 1024) {
    div *= 1024;
    ++exp;
  }
  // printf rounds the exact binary value half to even.
  std::snprintf(buf, sizeof buf, "%.1f %cB", static_cast<double>(n) / static_cast<double>(div), "KMGTPE"[exp]);
  return buf;
}

}  // namespace foundation
