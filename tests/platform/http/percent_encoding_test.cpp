/*
 * Runs one table of inputs through both the function that returns a new string and the one that
 * appends, so the two have to agree byte for byte.
 */
#include "platform/http/percent_encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

TEST(PercentEncoded, UnreservedAndTheCallersSetStay) {
  using namespace std::string_literals;
  struct Case {
    std::string in;
    std::string_view kept, want;
  };
  // The s suffix keeps a literal's full length; without it "a\0b" would end at the null byte.
  const Case cases[] = {
      {"aZ09-._~", "", "aZ09-._~"},
      {"a/b c", http::kPathSeparators, "a/b%20c"},
      {"a/b", "", "a%2Fb"},
      {"100%?#", http::kPathSeparators, "100%25%3F%23"},
      {"x:y@z!$&'()*+,;=", http::kPathCharacters, "x:y@z!$&'()*+,;="},
      {"x:y@z!", http::kPathSeparators, "x%3Ay%40z%21"},
      {"\xc3\xa9\x7f\x01"s, http::kPathCharacters, "%C3%A9%7F%01"},  // upper-case hex, every byte
      {"a\0b"s, "", "a%00b"},
      {"", http::kPathCharacters, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(http::percentEncoded(c.in, c.kept), c.want);
    // The leading slash shows that appending leaves the existing text in place.
    std::string out = "/";
    http::appendPercentEncoded(out, c.in, c.kept);
    EXPECT_EQ(out, "/" + std::string(c.want));
  }
}

}  // namespace
