#include "platform/crypto/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using crypto::Sha256;
using crypto::sha256Hex;

// FIPS 180-2 examples, and a NUL inside the input (counted, not an end).
struct Vector {
  std::string input;
  std::string hex;
};

const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
};

TEST(Sha256, KnownVectorsOneShot) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.input.substr(0, 20));
    auto hex = sha256Hex(v.input);
    ASSERT_TRUE(hex.has_value()) << hex.error().message;
    EXPECT_EQ(*hex, v.hex);
  }
}

// Any cut into pieces, empty ones included, gives the digest of the whole;
// finish() starts the digest over.
TEST(Sha256, StreamingMatchesOneShotAndRestarts) {
  Sha256 h;
  for (const auto& v : kVectors) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65}, std::size_t{4096}}) {
      SCOPED_TRACE(std::to_string(v.input.size()) + " bytes in pieces of " + std::to_string(piece));
      for (std::size_t at = 0; at < v.input.size(); at += piece) {
        h.update(std::string_view(v.input).substr(at, piece));
        h.update("", 0);
      }
      auto hex = h.finishHex();
      ASSERT_TRUE(hex.has_value()) << hex.error().message;
      EXPECT_EQ(*hex, v.hex);
      if (v.input.size() > 100000) break;  // the large vector once, byte by byte is enough
    }
  }
}

TEST(Sha256, DigestBytesAndMovedFrom) {
  Sha256 h;
  h.update("abc");
  Sha256 moved = std::move(h);
  auto digest = moved.finish();
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(digest->front(), 0xba);
  EXPECT_EQ(digest->back(), 0xad);
  EXPECT_EQ(crypto::toHex(*digest), kVectors[1].hex);
  // The moved-from digest holds nothing and says so instead of crashing.
  h.update("x");  // NOLINT(bugprone-use-after-move): the point of the test
  EXPECT_FALSE(h.finish().has_value());
}

}  // namespace
