// The request-head checks as a table: every head the server refuses, the
// order in which the rules apply, and what an accepted head's framing says.
#include "platform/http/request_head.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The largest head size the checks accept. Rows state their size as a plain number, so 1000 passes
// and 1001 gives 431 without a long head being built.
constexpr std::size_t kLimit = 1000;

// Rows use designated initialisers, which must follow the declaration order, so moving a field
// here breaks the rows that set it. Fields left out keep the defaults, which describe an accepted
// head without a body.
struct Case {
  const char* name;
  std::string target;
  // Major times ten plus minor: 11 is HTTP/1.1 and 9 is HTTP/0.9. Versions 10 to 12 pass, while 9
  // and 20 give 505. A 1.0 head may lack Host, may not use chunked, and its 100-continue is
  // ignored.
  unsigned version;
  // A list of pairs rather than a map, because rows need repeated names and a fixed order, such as
  // two Host fields or chunked before and after a length.
  Fields fields;
  // Refused: the status and the reason; accepted: status 0 and the framing below.
  int status = 0;
  // Compared in each refused row, so leaving it out means that the error must carry an empty
  // reason, as with 431, 505, 417 and unreadable lengths.
  std::string reason = {};
  // Unset differs from 0: a head without Content-Length must yield no value, while "0" yields 0.
  // Equal repeated fields are merged after trimming blanks, but the list "4, 4" in one field is
  // refused. 18446744073709551615 is the largest 64-bit value, and one more gives 400.
  std::optional<std::uint64_t> length = {};
  // True only for a single Transfer-Encoding of chunked, in any case, in HTTP/1.1. A second such
  // field gives 400, and another value, even "gzip, chunked", gives 501. Adding a Content-Length
  // gives 400 whatever the coding is.
  bool chunked = false;
  // Set only when a 1.1 client asks for 100-continue and a body is to come, either chunked or with
  // a length above zero.
  bool expectContinue = false;
  std::string path = {};
  // Everything after the question mark, with neither escapes checked nor the fragment removed:
  // /a%20b?x=1&y#f gives x=1&y#f.
  std::string query = {};
  // Independent of the fields and target in the row; the default lies well under kLimit.
  std::size_t size = 100;
};

// The least a 1.1 head needs, so that a row using it tests only its own target, version or size.
const Fields kHost = {{"Host", "x"}};

// Works on its own copy and puts Host in front, so the order of the given fields among themselves
// is kept.
Fields withHost(Fields more) {
  more.insert(more.begin(), {"Host", "x"});
  return more;
}

TEST(RequestHead, Table) {
  // The last group breaks several rules in one head, and the status shows which check came first.
  // Together those rows fix the order: size, unreadable Content-Length, version, framing, Host,
  // Expect, target. For example, version 20 with the length "x" gives 400, but with the lengths 1
  // and 2 it gives 505, because a conflict between lengths is judged only after the version.
  const Case cases[] = {
      // Accepted heads and their framing.
      {.name = "plain GET", .target = "/a/b", .version = 11, .fields = kHost, .path = "/a/b"},
      {.name = "query and fragment",
       .target = "/a%20b?x=1&y#f",
       .version = 11,
       .fields = kHost,
       .path = "/a%20b",
       .query = "x=1&y#f"},
      {.name = "fragment cut from the path", .target = "/a#%zz", .version = 11, .fields = kHost, .path = "/a"},
      {.name = "escapes in the query are the handler's", .target = "/a?%zz", .version = 11, .fields = kHost,
       .path = "/a", .query = "%zz"},
      {.name = "absolute form", .target = "http://h:80/p?q", .version = 11, .fields = kHost, .path = "/p", .query = "q"},
      {.name = "absolute form without a path", .target = "http://h", .version = 11, .fields = kHost, .path = ""},
      {.name = "asterisk form", .target = "*", .version = 11, .fields = kHost, .path = "*"},
      {.name = "HTTP/1.0 needs no Host", .target = "/", .version = 10, .fields = {}, .path = "/"},
      {.name = "HTTP/1.2 counts as 1.1", .target = "/", .version = 12, .fields = kHost, .path = "/"},
      {.name = "length", .target = "/", .version = 11, .fields = withHost({{"Content-Length", "5"}}), .length = 5,
       .path = "/"},
      {.name = "same length twice", .target = "/", .version = 11,
       .fields = withHost({{"Content-Length", "2"}, {"content-length", " 2\t"}}), .length = 2, .path = "/"},
      {.name = "largest length", .target = "/", .version = 11,
       .fields = withHost({{"Content-Length", "18446744073709551615"}}), .length = 18446744073709551615u, .path = "/"},
      {.name = "chunked", .target = "/", .version = 11, .fields = withHost({{"transfer-encoding", "Chunked"}}),
       .chunked = true, .path = "/"},
      {.name = "continue before a body", .target = "/", .version = 11,
       .fields = withHost({{"Expect", "100-Continue"}, {"Content-Length", "5"}}), .length = 5,
       .expectContinue = true, .path = "/"},
      {.name = "continue before a chunked body", .target = "/", .version = 11,
       .fields = withHost({{"Transfer-Encoding", "chunked"}, {"Expect", "100-continue"}}), .chunked = true,
       .expectContinue = true, .path = "/"},
      {.name = "no continue for an empty body", .target = "/", .version = 11,
       .fields = withHost({{"Expect", "100-continue"}, {"Content-Length", "0"}}), .length = 0, .path = "/"},
      {.name = "no continue without a body", .target = "/", .version = 11,
       .fields = withHost({{"Expect", "100-continue"}}), .path = "/"},
      {.name = "no continue for HTTP/1.0", .target = "/", .version = 10,
       .fields = {{"Expect", "100-continue"}, {"Content-Length", "5"}}, .length = 5, .path = "/"},
      {.name = "head at the limit", .target = "/", .version = 11, .fields = kHost, .path = "/", .size = kLimit},

      // Refused heads.
      {.name = "head over the limit", .target = "/", .version = 11, .fields = kHost, .status = 431,
       .size = kLimit + 1},
      {.name = "HTTP/2.0", .target = "/", .version = 20, .fields = kHost, .status = 505},
      {.name = "HTTP/0.9", .target = "/", .version = 9, .fields = kHost, .status = 505},
      {.name = "different lengths", .target = "/", .version = 11,
       .fields = withHost({{"Content-Length", "4"}, {"Content-Length", "5"}}), .status = 400,
       .reason = "conflicting body length"},
      {.name = "length list", .target = "/", .version = 11, .fields = withHost({{"Content-Length", "4, 4"}}),
       .status = 400, .reason = "conflicting body length"},
      {.name = "length and chunked", .target = "/", .version = 11,
       .fields = withHost({{"Content-Length", "4"}, {"Transfer-Encoding", "chunked"}}), .status = 400,
       .reason = "conflicting body length"},
      {.name = "chunked and length", .target = "/", .version = 11,
       .fields = withHost({{"Transfer-Encoding", "chunked"}, {"Content-Length", "4"}}), .status = 400,
       .reason = "conflicting body length"},
      {.name = "other coding and length", .target = "/", .version = 11,
       .fields = withHost({{"Transfer-Encoding", "gzip"}, {"Content-Length", "4"}}), .status = 400,
       .reason = "conflicting body length"},
      {.name = "non-numeric length", .target = "/", .version = 11, .fields = withHost({{"Content-Length", "four"}}),
       .status = 400},
      {.name = "negative length", .target = "/", .version = 11, .fields = withHost({{"Content-Length", "-4"}}),
       .status = 400},
      {.name = "signed length", .target = "/", .version = 11, .fields = withHost({{"Content-Length", "+4"}}),
       .status = 400},
      {.name = "empty length", .target = "/", .version = 11, .fields = withHost({{"Content-Length", ""}}),
       .status = 400},
      {.name = "length past 64 bits", .target = "/", .version = 11,
       .fields = withHost({{"Content-Length", "18446744073709551616"}}), .status = 400},
      {.name = "two codings", .target = "/", .version = 11,
       .fields = withHost({{"Transfer-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}}), .status = 400,
       .reason = "invalid Transfer-Encoding"},
      {.name = "chunked twice", .target = "/", .version = 11,
       .fields = withHost({{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}}), .status = 400,
       .reason = "invalid Transfer-Encoding"},
      {.name = "chunked in HTTP/1.0", .target = "/", .version = 10, .fields = {{"Transfer-Encoding", "chunked"}},
       .status = 400, .reason = "invalid Transfer-Encoding"},
      {.name = "unknown coding", .target = "/", .version = 11, .fields = withHost({{"Transfer-Encoding", "gzip"}}),
       .status = 501, .reason = "unsupported transfer encoding"},
      {.name = "coding list ending in chunked", .target = "/", .version = 11,
       .fields = withHost({{"Transfer-Encoding", "gzip, chunked"}}), .status = 501,
       .reason = "unsupported transfer encoding"},
      {.name = "missing Host", .target = "/", .version = 11, .fields = {}, .status = 400,
       .reason = "missing required Host header"},
      {.name = "two Hosts", .target = "/", .version = 11, .fields = {{"Host", "x"}, {"host", "x"}}, .status = 400,
       .reason = "too many Host headers"},
      {.name = "two Hosts in HTTP/1.0", .target = "/", .version = 10, .fields = {{"Host", "x"}, {"Host", "y"}},
       .status = 400, .reason = "too many Host headers"},
      {.name = "other expectation", .target = "/", .version = 11, .fields = withHost({{"Expect", "200-ok"}}),
       .status = 417},
      {.name = "other expectation beside continue", .target = "/", .version = 11,
       .fields = withHost({{"Expect", "100-continue"}, {"Expect", "x"}}), .status = 417},
      {.name = "other expectation in HTTP/1.0", .target = "/", .version = 10, .fields = {{"Expect", "x"}},
       .status = 417},
      {.name = "relative target", .target = "a/b", .version = 11, .fields = kHost, .status = 400,
       .reason = "malformed request target"},
      {.name = "scheme missing", .target = "://h/p", .version = 11, .fields = kHost, .status = 400,
       .reason = "malformed request target"},
      {.name = "empty target", .target = "", .version = 11, .fields = kHost, .status = 400,
       .reason = "malformed request target"},
      {.name = "bad escape", .target = "/%zz", .version = 11, .fields = kHost, .status = 400,
       .reason = "invalid URL escape"},
      {.name = "cut escape", .target = "/a%4", .version = 11, .fields = kHost, .status = 400,
       .reason = "invalid URL escape"},
      {.name = "bad escape in an absolute target", .target = "http://h/%g0", .version = 11, .fields = kHost,
       .status = 400, .reason = "invalid URL escape"},

      // Which rule wins when several are broken.
      {.name = "size before everything", .target = "x", .version = 20, .fields = {{"Content-Length", "x"}},
       .status = 431, .size = kLimit + 1},
      {.name = "unreadable length before the version", .target = "/", .version = 20,
       .fields = {{"Content-Length", "x"}}, .status = 400},
      {.name = "version before framing", .target = "/", .version = 20,
       .fields = {{"Content-Length", "1"}, {"Content-Length", "2"}}, .status = 505},
      {.name = "framing before Host", .target = "/", .version = 11, .fields = {{"Transfer-Encoding", "gzip"}},
       .status = 501, .reason = "unsupported transfer encoding"},
      {.name = "Host before Expect", .target = "/", .version = 11, .fields = {{"Expect", "x"}}, .status = 400,
       .reason = "missing required Host header"},
      {.name = "Expect before the target", .target = "x", .version = 11, .fields = withHost({{"Expect", "x"}}),
       .status = 417},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Headers headers;
    // Fields are added one by one in row order, and a repeated name has to remain visible to the
    // check, or the two-Host rows could not be refused.
    for (const auto& [n, v] : c.fields) headers.add(n, v);
    auto r = http::checkRequestHead(
        http::RequestHead{.target = c.target, .version = c.version, .headers = headers, .size = c.size}, kLimit);
    // No refused row uses status 0, so it can mark the accepted ones.
    if (c.status != 0) {
      // Ends the whole table if the head was accepted after all, since reading error() from a
      // result that holds a value is undefined.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().status, c.status);
      EXPECT_EQ(r.error().reason, c.reason);
      // A refused head has no framing to compare.
      continue;
    }
    // Stops here on a refusal, as r-> below needs a value; the message shows the status and reason
    // that came instead.
    ASSERT_TRUE(r) << r.error().status << " " << r.error().reason;
    // Compares optionals, so a missing length and a length of 0 do not pass for each other.
    EXPECT_EQ(r->contentLength, c.length);
    EXPECT_EQ(r->chunked, c.chunked);
    EXPECT_EQ(r->expectContinue, c.expectContinue);
    EXPECT_EQ(r->path, c.path);
    EXPECT_EQ(r->query, c.query);
  }
}

}  // namespace
