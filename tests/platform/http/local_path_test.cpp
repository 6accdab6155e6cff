/*
 * Runs isLocalPath over a table of targets to show which ones stay on this host.
 */
#include "platform/http/local_path.h"

#include <gtest/gtest.h>

namespace {

TEST(LocalPath, KeepsPathsOfThisHostAndRefusesEveryOther) {
  // Browsers read a backslash as a slash and drop tabs and newlines, so "/\t/evil.test" would
  // become "//evil.test", another host. The escaped forms are refused too, but "%2F" inside a
  // query passes.
  struct Case {
    const char* target;
    bool local;
  } cases[] = {
      {"/", true},
      {"/a/b?c=d&e=%2F", true},
      {"/docs/index.html#x", true},
      {"/%41bc", true},
      {"", false},
      {"a/b", false},
      {"//evil.test", false},
      {"//evil.test/x", false},
      {"/\\evil.test", false},
      {"https://evil.test", false},
      {"http:/evil.test", false},
      {"%2F%2Fevil.test", false},
      {"/%2Fevil.test", false},
      {"/%2fevil.test", false},
      {"/%5Cevil.test", false},
      {"/\t/evil.test", false},
      {"/\n/evil.test", false},
      {"/%09/evil.test", false},
      {"/ /x", false},
      {"/%0d%0aSet-Cookie:x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(http::isLocalPath(c.target), c.local);
  }
}

}  // namespace
