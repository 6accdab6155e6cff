/*
 * Checks how the Accept-Encoding and Accept headers steer the answer: which coding a body is sent
 * in, and whether the client asked for HTML by name. Both tests build their headers with fields()
 * and run a table of cases through the functions.
 */
#include "platform/http/negotiate.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace {

// Adds one field per value, so two values test repeated fields and an empty list tests a missing
// one. The Host field makes sure there is always something unrelated to skip.
http::Headers fields(std::string_view name, const std::vector<std::string_view>& values) {
  http::Headers h;
  h.add("Host", "x");
  for (auto v : values) h.add(name, v);
  return h;
}

TEST(ChooseCoding, QValuesOffersAndTies) {
  using http::Coding;
  struct Case {
    std::vector<std::string_view> acceptEncoding;
    // Which encoded forms the server has to offer; a coding the client prefers is passed over when
    // its flag is false.
    bool br, gz;
    Coding want;
  };
  // A name without a q-value counts as 1, and "*" speaks for the codings not named: in "*;q=0.3,
  // gzip" br gets 0.3 and loses to gzip at 1. A coding that is neither named nor covered by "*" is
  // not used, so "br;q=0" alone ends in Identity.
  const Case cases[] = {
      {{}, true, true, Coding::Identity},  // no field: nothing encoded
      {{"gzip, br"}, true, true, Coding::Brotli},  // a tie goes to br
      {{"gzip, br"}, false, true, Coding::Gzip},
      {{"gzip, br"}, false, false, Coding::Identity},
      {{"br;q=0.5, gzip"}, true, true, Coding::Gzip},
      {{"br;q=0.5, gzip;q=0.5"}, true, true, Coding::Brotli},
      {{"br;q=0, gzip;q=0"}, true, true, Coding::Identity},
      {{"br;q=0"}, true, true, Coding::Identity},
      {{"x-gzip"}, true, true, Coding::Gzip},
      {{"*"}, true, true, Coding::Brotli},
      {{"*;q=0.3, gzip"}, true, true, Coding::Gzip},  // named beats "*"
      {{"*, br;q=0"}, true, true, Coding::Gzip},
      {{"BR"}, true, false, Coding::Brotli},         // names compare without case
      {{"br;Q=0.1"}, true, false, Coding::Brotli},
      {{"br;q=2"}, true, false, Coding::Identity},   // out of range: 0
      {{"br;q=x"}, true, false, Coding::Identity},   // malformed: 0
      {{"br;q=0.5x"}, true, false, Coding::Identity},
      {{"br;level=1;q=0.2, gzip;q=0.1"}, true, true, Coding::Brotli},
      {{" \tgzip \t;\t q=1 ,"}, false, true, Coding::Gzip},  // blanks and an empty element
      {{"br", "br;q=0"}, true, false, Coding::Identity},     // a later field's q-value wins
      {{"gzip", "br"}, true, true, Coding::Brotli},          // every field counts
      {{"identity"}, true, true, Coding::Identity},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.acceptEncoding));
    SCOPED_TRACE(testing::Message() << "br " << c.br << " gz " << c.gz);
    const auto accepted = http::acceptedCodings(fields("accept-encoding", c.acceptEncoding));
    EXPECT_EQ(http::chooseCoding(accepted, c.br, c.gz), c.want);
  }
}

TEST(AcceptsHtml, NamedWithPositiveQOnly) {
  struct Case {
    std::vector<std::string_view> accept;
    bool want;
  };
  // Wildcards do not count, however high their q-value; the type must be named in full, in either
  // case, with a q-value above 0.
  const Case cases[] = {
      {{"text/html"}, true},
      {{"text/html,application/xhtml+xml,*/*;q=0.8"}, true},
      {{"*/*"}, false},  // a script's request
      {{"text/*"}, false},
      {{}, false},
      {{"TEXT/HTML"}, true},
      {{"text/html;q=0"}, false},
      {{"text/html;q=0.001"}, true},
      {{"application/json", "text/html"}, true},
      {{"text/html;level=1;q=0.5"}, true},
      {{"text/htmlx"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.accept));
    EXPECT_EQ(http::acceptsHtml(fields("Accept", c.accept)), c.want);
  }
}

}  // namespace
