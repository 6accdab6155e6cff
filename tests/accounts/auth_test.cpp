/*
 * Pins down the exact session cookie headers and the rules for hashing and checking passwords. The
 * password tests hash real input first and then vary the password or the stored hash, so each
 * refusal is measured against a hash known to work.
 */
#include "accounts/auth.h"

#include <crypt.h>

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono;

// crypt_data is large, so it lives on the heap, and make_unique zeroes it as crypt_r requires. The
// result points into that buffer and is copied into the string before the buffer is freed.
std::string sha256Crypt(const char* password) {
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_r(password, "$5$saltsaltsalt$", data.get());
  return out ? out : "";
}

TEST(SessionCookie, ExactHeaders) {
  // 2025-06-10 08:00:00.750 UTC: the fraction is dropped, the zone is GMT.
  const auto t = sys_days{year{2025} / June / 10} + hours{8} + milliseconds{750};
  const std::string token(64, 'a');
  EXPECT_EQ(accounts::sessionCookie(token, t, false),
            "quorvel_session=" + token + "; Path=/; Expires=Tue, 10 Jun 2025 08:00:00 GMT; HttpOnly; SameSite=Lax");
  EXPECT_EQ(accounts::sessionCookie(token, t, true),
            "quorvel_session=" + token +
                "; Path=/; Expires=Tue, 10 Jun 2025 08:00:00 GMT; HttpOnly; Secure; SameSite=Lax");
  EXPECT_EQ(accounts::clearingCookie(), "quorvel_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
}

TEST(Password, HashAndCheck) {
  auto h = accounts::hashPasswordBlocking("correct horse");
  ASSERT_TRUE(h.has_value());
  // A bcrypt hash is the 7-character prefix, 22 characters of salt and 31 of digest, 60 in all.
  EXPECT_EQ(h->size(), 60u);
  EXPECT_TRUE(h->starts_with("$2a$10$")) << *h;
  EXPECT_TRUE(accounts::checkPasswordBlocking(*h, "correct horse"));
  EXPECT_FALSE(accounts::checkPasswordBlocking(*h, "correct horsf"));
  EXPECT_FALSE(accounts::checkPasswordBlocking(*h, "correct hors"));
  EXPECT_FALSE(accounts::checkPasswordBlocking(*h, ""));
  // A fresh salt each time.
  auto again = accounts::hashPasswordBlocking("correct horse");
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(*h, *again);
}

TEST(Password, LengthLimitAndNul) {
  // bcrypt takes in at most 72 bytes, so a longer password would match anything sharing its first
  // 72; 73 bytes must be refused, not cut.
  const std::string at(72, 'x');
  auto ok = accounts::hashPasswordBlocking(at);
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(accounts::checkPasswordBlocking(*ok, at));
  EXPECT_FALSE(accounts::checkPasswordBlocking(*ok, std::string(71, 'x')));

  EXPECT_EQ(accounts::hashPasswordBlocking(std::string(73, 'x')).error(), accounts::HashError::TooLong);

  // crypt(3) would hash only "abcdefgh" and accept it later.
  const std::string withNul("abcdefgh\0ijkl", 13);
  // The explicit length 13 above keeps the NUL and what follows it in the string.
  EXPECT_EQ(accounts::hashPasswordBlocking(withNul).error(), accounts::HashError::NulByte);
  auto plain = accounts::hashPasswordBlocking("abcdefgh");
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(accounts::checkPasswordBlocking(*plain, withNul));
}

TEST(Password, MalformedOrForeignHashesNeverMatch) {
  auto good = accounts::hashPasswordBlocking("password1");
  ASSERT_TRUE(good.has_value());
  // The altered bcrypt strings are one character short, one too long, or carry a cost beyond
  // bcrypt's maximum of 31.
  const std::string cases[] = {
      "",
      "password1",
      "*0",
      "$2a$10$",
      good->substr(0, 59),
      *good + "x",
      "$2a$99$" + good->substr(7),
      // A real hash of the same password in another crypt(3) scheme.
      sha256Crypt("password1"),
  };
  for (const auto& h : cases) {
    SCOPED_TRACE(h);
    EXPECT_FALSE(accounts::checkPasswordBlocking(h, "password1"));
  }
}

}  // namespace
