/*
 * Hashes known messages twice, once with the one-call sha256Hex and once through a Sha256 object
 * fed piece by piece, and expects the same hex digest from both.
 */
#include "foundation/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Sha256, KnownVectorsWholeAndInPieces) {
  struct Case {
    std::string in, hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 20));
    EXPECT_EQ(foundation::sha256Hex(c.in), c.hex);
    // Pieces of uneven sizes, one of them empty, give the same digest.
    foundation::Sha256 h;
    std::size_t at = 0;
    // The sizes run 0, 1, 3, 7, 15 and so on, cut to what is left: abc goes in as 0, 1 and 2
    // bytes. For the empty message the loop does not run, so the digest is taken without an
    // update.
    for (std::size_t n = 0; at < c.in.size(); n = n * 2 + 1) {
      const std::size_t take = std::min(n, c.in.size() - at);
      h.update(c.in.data() + at, take);
      at += take;
    }
    EXPECT_EQ(h.hexDigest(), c.hex);
  }
}

}  // namespace
