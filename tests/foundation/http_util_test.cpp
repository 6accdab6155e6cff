/*
 * Checks the helpers that fill an http::Response with JSON, plain text or a redirect. Each test
 * calls a helper on a local response, in places with older headers or content already set, and
 * compares the status, headers and exact body bytes.
 */
#include "foundation/http_util.h"

#include <gtest/gtest.h>

namespace {

TEST(HttpUtil, WriteErrReplacesContentType) {
  http::Response res;
  res.headers.set("Content-Type", "text/html");
  // The second entry differs only in case, so the response now holds two content types that
  // writeErr has to reduce to one.
  res.headers.add("content-type", "text/plain");
  foundation::writeErr(res, 401, "authentication required");
  EXPECT_EQ(res.status, 401);
  int count = 0;
  // Counts over all fields, since get() gives a single value and would not reveal a leftover
  // duplicate.
  for (const auto& [k, v] : res.headers.fields()) count += http::iequals(k, "Content-Type");
  EXPECT_EQ(count, 1);
  EXPECT_EQ(res.headers.get("Content-Type").value_or(""), "application/json; charset=utf-8");
  EXPECT_EQ(res.body, "{\"error\":\"authentication required\"}\n");
}

TEST(HttpUtil, WriteErrEscapes) {
  http::Response res;
  foundation::writeErr(res, 400, "bad <name> & \"x\"");
  EXPECT_EQ(res.body, "{\"error\":\"bad \\u003cname\\u003e \\u0026 \\\"x\\\"\"}\n");
}

TEST(HttpUtil, WriteOKAndWriter) {
  http::Response res;
  foundation::writeOK(res);
  EXPECT_EQ(res.status, 200);
  // The value is the string "true", not a JSON boolean.
  EXPECT_EQ(res.body, "{\"ok\":\"true\"}\n");

  text::JsonWriter w;
  w.beginObject().key("is_admin").boolean(false).key("token").string("t").key("url").string("u").endObject();
  // The response is used again, so this also shows that the earlier status and body are replaced,
  // not appended to.
  foundation::writeJSON(res, 201, w);
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.body, "{\"is_admin\":false,\"token\":\"t\",\"url\":\"u\"}\n");
}

TEST(HttpUtil, WritePlainError) {
  http::Response res;
  // A stale length must go: the new body has 10 bytes, not 99.
  res.headers.set("Content-Length", "99");
  res.headers.set("Content-Type", "application/json");
  res.body = "old";
  foundation::writePlainError(res, 404, "not found");
  EXPECT_EQ(res.status, 404);
  EXPECT_FALSE(res.headers.has("Content-Length"));
  EXPECT_EQ(res.headers.get("Content-Type").value_or(""), "text/plain; charset=utf-8");
  EXPECT_EQ(res.headers.get("X-Content-Type-Options").value_or(""), "nosniff");
  EXPECT_EQ(res.body, "not found\n");
}

TEST(HttpUtil, WriteRedirect) {
  http::Response res;
  foundation::writeRedirect(res, 303, "/login");
  EXPECT_EQ(res.status, 303);
  EXPECT_EQ(res.headers.get("Location").value_or(""), "/login");
}

}  // namespace
