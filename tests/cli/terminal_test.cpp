// What reaches the terminal of the service's and the folder's texts, and
// the JSON line that keeps them whole.
#include "cli/session.h"
#include "cli/terminal.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace {

TEST(Printable, ControlsAndBrokenUTF8BecomeMarks) {
  // A literal is split after "\x9b" because a hex escape would swallow the digits of "31m" as
  // well, and the NUL case passes its length because a plain C string would end at the NUL.
  const struct {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"plain", "artifact 42: https://x.example/a?b=c", "artifact 42: https://x.example/a?b=c"},
      {"letters beyond ASCII", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82"},
      {"escape sequences", "\x1b[2J\x1b]0;title\x07", "?[2J?]0;title?"},
      {"line ends and tabs", "a\r\nb\tc\b", "a??b?c?"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a?b?"},
      {"C1 controls as UTF-8", "\xc2\x9b" "31m\xc2\x80\xc2\x9f\xc2\xa0", "?31m??\xc2\xa0"},
      {"C1 controls as bytes", "\x9b" "31m", "?31m"},
      {"direction marks", "abc\xe2\x80\xae" "gpj.exe\xe2\x81\xa6", "abc?gpj.exe?"},
      {"overlong and surrogate", "\xc0\xaf\xed\xa0\x80", "?????"},
      {"cut short", "ok\xe2\x82", "ok??"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cli::printable(c.in), c.out);
  }
}

TEST(JsonLine, EveryControlIsEscapedAndTheValueReadsBack) {
  const std::string name = "\x1b[31mred\xc2\x9b\x7f caf\xc3\xa9";
  const boost::json::value v{{"name", name}, {"n", 1}};
  const std::string line = cli::jsonLine(v);
  EXPECT_EQ(line, "{\"name\":\"\\u001b[31mred\\u009b\\u007f caf\xc3\xa9\",\"n\":1}\n");
  EXPECT_EQ(boost::json::parse(line), v);
}

}  // namespace
