/*
 * Compares text::quoted with a table of C-style escapes, covering plain text, control characters,
 * invalid UTF-8 and characters that are valid but not printable.
 */
#include "platform/text/quote.h"

#include <gtest/gtest.h>

namespace {

TEST(Quoted, EscapesLikeTheListeningLineExpects) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"example.com", R"("example.com")"},
      {"", R"("")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"a\tb\nc\rd", R"("a\tb\nc\rd")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string_view("x\0y", 3), R"("x\x00y")"},
      {"\x1b[1m", R"("\x1b[1m")"},
      {"\x7f", R"("\x7f")"},
      {"b\xc3\xbc" "cher.de", "\"b\xc3\xbc" "cher.de\""},  // printable UTF-8 stays
      {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},
      {"\xff", R"("\xff")"},                        // not UTF-8
      {"\xc3", R"("\xc3")"},                        // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},        // surrogate
      {"\xc2\x85", R"("\u0085")"},                  // C1 control
      {"\xc2\xa0", R"("\u00a0")"},                  // no-break space
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji is printable
  };
  for (const auto& c : cases) {
    // PrintToString escapes control bytes, so a failure message stays readable.
    SCOPED_TRACE(testing::Message() << "input: " << testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(text::quoted(c.in), c.want);
  }
}

}  // namespace
