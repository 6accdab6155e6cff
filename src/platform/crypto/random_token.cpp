/*
 * Fills 32 bytes from the kernel and returns them as hex, or ends the process, so callers have no
 * failure to handle.
 */
#include "platform/crypto/random_token.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/text/hex.h"

namespace crypto {

std::string randomToken() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // May return fewer bytes than asked, so the loop continues from `got`.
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

}  // namespace crypto
