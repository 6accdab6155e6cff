/*
 * Checks reading cookies from request headers and writing Set-Cookie lines. The two lookups differ
 * in what they do with repeated names: cookieValue takes the first usable value, cookieValues
 * keeps the usable ones in order, and both go through the Cookie headers in turn. formatSetCookie
 * is compared with whole strings, so the order of the attributes is fixed too.
 */
#include "platform/http/cookies.h"

#include <gtest/gtest.h>

#include "platform/http/message.h"

namespace {

TEST(CookieValue, Table) {
  struct Case {
    const char* header;
    const char* name;
    std::optional<std::string> want;
  };
  // Blanks around name and value and one pair of quotes are dropped, and names match by case. An
  // empty value is still found, unlike a missing cookie, which gives nullopt.
  const Case cases[] = {
      {"s=abc", "s", "abc"},
      {"a=1; s=abc; b=2", "s", "abc"},
      {"a=1;s=abc", "s", "abc"},
      {"  s = abc  ", "s", "abc"},
      {"s=\"abc\"", "s", "abc"},
      {"s=", "s", ""},
      {"s=first; s=second", "s", "first"},
      {"ss=1; s=2", "s", "2"},
      {"S=1", "s", std::nullopt},
      {"a=1", "s", std::nullopt},
      {"", "s", std::nullopt},
      // A value with forbidden bytes is skipped, a later good one still counts.
      {"s=a\\b; s=ok", "s", "ok"},
      {"s=\"a\"b\"", "s", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(http::cookieValue(c.header, c.name), c.want);
  }
}

TEST(CookieValue, FirstAcrossHeaders) {
  http::Request req;
  req.headers.add("Cookie", "a=1");
  req.headers.add("cookie", "s=one");
  req.headers.add("Cookie", "s=two");
  EXPECT_EQ(http::cookieValue(req, "s"), "one");
  EXPECT_EQ(http::cookieValue(req, "a"), "1");
  EXPECT_EQ(http::cookieValue(req, "z"), std::nullopt);
}

TEST(CookieValues, EveryOneInOrderAcrossHeaders) {
  http::Request req;
  // The empty last value counts, while the one with a backslash in the later header is left out,
  // so three of the four values remain.
  req.headers.add("Cookie", "s=planted; a=1; s=");
  req.headers.add("Other", "s=not-a-cookie");
  req.headers.add("cookie", "s=bad\\value; s=\"own\"");
  EXPECT_EQ(http::cookieValues(req, "s"), (std::vector<std::string>{"planted", "", "own"}));
  EXPECT_EQ(http::cookieValues(req, "a"), (std::vector<std::string>{"1"}));
  EXPECT_TRUE(http::cookieValues(req, "z").empty());
}

TEST(FormatSetCookie, Attributes) {
  using std::chrono::seconds;
  http::SetCookie c;
  c.name = "quorvel_session";
  c.value = "tok";
  EXPECT_EQ(http::formatSetCookie(c), "quorvel_session=tok; Path=/; HttpOnly; SameSite=Lax");

  c.expires = std::chrono::system_clock::time_point(seconds(784111777));
  c.secure = true;
  EXPECT_EQ(http::formatSetCookie(c),
            "quorvel_session=tok; Path=/; Expires=Sun, 06 Nov 1994 08:49:37 GMT; HttpOnly; Secure; SameSite=Lax");

  http::SetCookie clear;
  clear.name = "s";
  // 0 is written out as Max-Age=0, while an unset maxAge, as in `c` above, leaves the attribute
  // off.
  clear.maxAge = 0;
  clear.httpOnly = false;
  clear.sameSite = "";
  EXPECT_EQ(http::formatSetCookie(clear), "s=; Path=/; Max-Age=0");
  clear.maxAge = 3600;
  EXPECT_EQ(http::formatSetCookie(clear), "s=; Path=/; Max-Age=3600");

  http::SetCookie wide;
  wide.name = "s";
  wide.path = "/api";
  wide.domain = "quorvel.example";
  wide.maxAge = 0;
  EXPECT_EQ(http::formatSetCookie(wide), "s=; Path=/api; Domain=quorvel.example; Max-Age=0; HttpOnly; SameSite=Lax");
  wide.domain = "a b;c.example";
  EXPECT_EQ(http::formatSetCookie(wide), "s=; Path=/api; Domain=abc.example; Max-Age=0; HttpOnly; SameSite=Lax");

  // Bytes that would break the header never reach it.
  http::SetCookie odd;
  odd.name = "n";
  // The semicolon and the quote are dropped, and the space that stays makes the value be quoted: a
  // b;"c becomes "a bc".
  odd.value = "a b;\"c";
  odd.path = "";
  EXPECT_EQ(http::formatSetCookie(odd), "n=\"a bc\"; HttpOnly; SameSite=Lax");
}

}  // namespace
