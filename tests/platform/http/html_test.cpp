/*
 * Checks that markup characters, ampersands and both quotes become entities, appended after
 * existing text, with UTF-8 bytes untouched.
 */
#include "platform/http/html.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(AppendHtmlEscaped, EscapesMarkupAndQuotesAndAppends) {
  std::string out = "<a href=\"";
  http::appendHtmlEscaped(out, "/x?a=1&b=<i>\"q\"'s caf\xc3\xa9");
  EXPECT_EQ(out, "<a href=\"/x?a=1&amp;b=&lt;i&gt;&#34;q&#34;&#39;s caf\xc3\xa9");
}

}  // namespace
