#include "platform/text/human_bytes.h"

#include <cstdio>

namespace text {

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

}  // namespace text
