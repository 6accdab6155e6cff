#include "platform/text/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

TEST(Lower, Table) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"HTML", "html"},
      {"\xc3\x89T\xc3\x89", "\xc3\xa9t\xc3\xa9"},  // ÉTÉ -> été
      {"\xce\xa3\xce\x9f", "\xcf\x83\xce\xbf"},    // ΣΟ -> σο
      {"\xe2\x84\xaa", "k"},                       // KELVIN SIGN -> k
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},    // DESERET (4 bytes)
      {"A\377B\303", "a\377b\303"},                // invalid bytes (0xFF, a lone 0xC3) kept
  };
  for (const auto& tc : cases) EXPECT_EQ(text::utf8::lower(tc.in), tc.want) << tc.in;
}

TEST(TrimSpace, Table) {
  struct C {
    std::string in, want;
  };
  const C cases[] = {
      {"name", "name"},
      {"  name\t\n", "name"},
      {"\v\f\r name \x85", "name \x85"},               // a lone byte 0x85 is no character
      {"\xc2\x85name\xc2\xa0", "name"},                // U+0085, U+00A0
      {"\xe3\x80\x80name\xe2\x80\x8a", "name"},        // U+3000, U+200A
      {"\xe2\x80\xa8\xe2\x80\xa9x\xe2\x80\xaf", "x"},  // U+2028, U+2029, U+202F
      {"\xe2\x80\x8bname", "\xe2\x80\x8bname"},        // U+200B is not white space
      {"a b", "a b"},
      {" \t ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(text::utf8::trimSpace(c.in), c.want);
  }
}

}  // namespace
