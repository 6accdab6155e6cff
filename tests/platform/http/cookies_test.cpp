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
  clear.maxAge = 0;
  clear.httpOnly = false;
  clear.sameSite = "";
  EXPECT_EQ(http::formatSetCookie(clear), "s=; Path=/; Max-Age=0");
  clear.maxAge = 3600;
  EXPECT_EQ(http::formatSetCookie(clear), "s=; Path=/; Max-Age=3600");

  // Bytes that would break the header never reach it.
  http::SetCookie odd;
  odd.name = "n";
  odd.value = "a b;\"c";
  odd.path = "";
  EXPECT_EQ(http::formatSetCookie(odd), "n=\"a bc\"; HttpOnly; SameSite=Lax");
}

}  // namespace
