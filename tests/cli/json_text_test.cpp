/*
 * Checks the JSON string writer in two ways: against the exact bytes expected, and by parsing the
 * result back with Boost.JSON to the original input.
 */
#include "cli/json_text.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace {

using namespace std::string_literals;

TEST(JsonText, EscapesWhatJsonRequiresAndReadsBack) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"", R"("")"},
      {"d0/f1.bin", R"("d0/f1.bin")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"line\nnext\ttab\rret", R"("line\nnext\ttab\rret")"},
      {"\b\f", R"("\b\f")"},
      {"nul\0x\x1f"s, R"("nul\u0000x\u001f")"},
      {"caf\xc3\xa9 \x7f", "\"caf\xc3\xa9 \x7f\""},  // UTF-8 and DEL pass as they are
      {"\"\"\\", R"("\"\"\\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    std::string text = "[";  // appended, not replaced
    cli::appendJSONString(text, c.in);
    EXPECT_EQ(text, "["s + c.out);
    // Drops the leading "[" so that the string literal alone is parsed.
    const auto v = boost::json::parse(text.substr(1));
    ASSERT_TRUE(v.is_string());
    EXPECT_EQ(std::string(v.as_string()), c.in);
  }
}

}  // namespace
