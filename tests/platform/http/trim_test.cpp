/*
 * Runs a table of inputs through http::trimBlanks and checks that characters go from the two ends
 * only, and only those in the set passed in.
 */
#include "platform/http/trim.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

TEST(TrimBlanks, EachSetTrimsItsOwnBlanksOnly) {
  struct Case {
    std::string_view in, blanks, want;
  };
  const Case cases[] = {
      {" \tclose\t ", http::kOws, "close"},
      {"a b", http::kOws, "a b"},  // inner blanks stay
      {" \t \t", http::kOws, ""},
      {"", http::kOws, ""},
      {"\r\n\"x\" \r\n", http::kOws, "\r\n\"x\" \r\n"},  // OWS is no line end
      {"\vv\f", http::kOws, "\vv\f"},
      {"\r\n \"x\"\t\r\n", http::kOwsAndLineEnds, "\"x\""},
      {"\r\n", http::kOwsAndLineEnds, ""},
      {"0-\n1", http::kOwsAndLineEnds, "0-\n1"},
  };
  for (const auto& c : cases) {
    // PrintToString escapes control characters, so a failing case shows its tabs and line ends in
    // readable form.
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(http::trimBlanks(c.in, c.blanks), c.want);
  }
}

}  // namespace
