#include "cli/api.h"

#include <gtest/gtest.h>

namespace {

TEST(Api, RefusalTextIsTheServicesMessage) {
  struct Case {
    long status;
    const char* body;
    const char* text;
  } cases[] = {
      {401, "{\"error\":\"authentication required\"}\n", "authentication required"},
      {409, R"({"error":"missing files","missing":["a"]})", "missing files"},
      {404, "404 page not found\n", "the service answered 404: 404 page not found"},
      {502, "", "the service answered 502"},
      {500, R"({"message":"other shape"})", R"(the service answered 500: {"message":"other shape"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(cli::refusalText(cli::Answer{c.status, c.body, {}}), c.text);
  }
}

TEST(Api, UrlEncodeLeavesOnlyUnreserved) {
  EXPECT_EQ(cli::urlEncode("My site/ü?&=#%+"), "My%20site%2F%C3%BC%3F%26%3D%23%25%2B");
  EXPECT_EQ(cli::urlEncode("a-b_c.d~e"), "a-b_c.d~e");
}

}  // namespace
