/*
 * Checks two decisions about session cookies without a server or database: which of several
 * cookies signs a visitor in, given the user that each resolves to, and which header values erase
 * the cookie. Both tests call a function directly and compare its result with expected values.
 */
#include "accounts/session_cookies.h"

#include <gtest/gtest.h>

#include "accounts/auth.h"

namespace {

TEST(SessionCookies, WhichCookieSignsIn) {
  using O = std::optional<std::int64_t>;
  struct Case {
    const char* name;
    // One entry for each cookie, in order; an empty O stands for a cookie that resolves to no
    // user.
    std::vector<O> owners;
    // An index into owners, not a user id: {7, 7} gives 0, while {9, 7} gives nothing because the
    // owners differ.
    std::optional<std::size_t> signer;
    bool clear;
  };
  const Case cases[] = {
      {"no cookie", {}, std::nullopt, false},
      {"one live cookie", {7}, 0, false},
      {"one unknown cookie: signed out as before, nothing cleared", {O{}}, std::nullopt, false},
      {"live, then unknown ones", {7, O{}, O{}}, 0, false},
      {"two sessions of one user", {7, 7}, 0, false},
      {"planted session before the visitor's own", {9, 7}, std::nullopt, true},
      {"another user's session after the first", {7, O{}, 9}, std::nullopt, true},
      {"junk planted before the visitor's own", {O{}, 7}, std::nullopt, true},
      {"several, none live", {O{}, O{}}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = accounts::chooseSession(c.owners);
    EXPECT_EQ(got.signer, c.signer);
    EXPECT_EQ(got.clearCookies, c.clear);
  }
}

TEST(SessionCookies, ClearingEveryPlace) {
  const auto cookies = accounts::clearingCookies("quorvel.example");
  // Browsers keep a separate cookie for each combination of name, domain and path, and a clearing
  // line removes only its exact match. Two paths, each with and without Domain, make four lines.
  const std::vector<std::string> want = {
      "quorvel_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax",
      "quorvel_session=; Path=/api; Max-Age=0; HttpOnly; SameSite=Lax",
      "quorvel_session=; Path=/; Domain=quorvel.example; Max-Age=0; HttpOnly; SameSite=Lax",
      "quorvel_session=; Path=/api; Domain=quorvel.example; Max-Age=0; HttpOnly; SameSite=Lax",
  };
  EXPECT_EQ(cookies, want);
  EXPECT_EQ(cookies.front(), accounts::clearingCookie());
}

}  // namespace
