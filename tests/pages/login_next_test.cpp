/*
 * Checks where a login may lead: to a path of the application or to its own /view URL, with "/" as
 * the answer to anything else.
 */
#include "pages/login_next.h"

#include <gtest/gtest.h>

namespace {

TEST(LoginNext, GoesToPathsOfTheApplicationAndItsViewURLOnly) {
  // The port matters: one row below continues this very text with ".evil.test", so comparing only
  // the beginning would accept it.
  const std::string app = "https://quorvel.test:8443";
  struct Case {
    std::optional<std::string> next;
    std::string target;
  } cases[] = {
      {std::nullopt, "/"},
      {"", "/"},
      {"/tokens", "/tokens"},
      {"/view?host=a.content.test&to=%2F", "/view?host=a.content.test&to=%2F"},
      {app + "/view?host=a&to=/", app + "/view?host=a&to=/"},
      {app + "/view", app + "/view"},
      {app + "/tokens", "/"},
      {app + "/viewer", "/"},
      {app + "//view", "/"},
      {"https://quorvel.test:8443.evil.test/view?x", "/"},
      {"https://evil.test/view?host=a", "/"},
      {"//evil.test", "/"},
      {"/\\evil.test", "/"},
      {"/%2F%2Fevil.test", "/"},
      {"javascript:alert(1)", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.next.value_or("(none)"));
    EXPECT_EQ(pages::loginTarget(c.next, app), c.target);
  }
}

}  // namespace
