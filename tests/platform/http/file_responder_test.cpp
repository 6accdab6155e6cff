/*
 * Pins down how a file is answered over HTTP: reading and writing dates, parsing Range, weighing
 * the conditional headers, and serveContent, which brings these together in one response. The
 * parsers are first run alone against tables of inputs. The later tests mostly go through serve(),
 * which builds a request and an in-memory file and returns the response with its body joined up. A
 * file on disk gets its own test, because its segments name a stretch of the file instead of
 * holding bytes. Most conditional cases turn on one modification time, 784111777, and the seconds
 * next to it.
 */
#include "platform/http/file_responder.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using http::ByteRange;
using http::RangeResult;
using std::chrono::seconds;
using std::chrono::system_clock;

// Takes seconds since the epoch, negative before 1970. The clock's own tick is usually finer, so
// values near the ends of the table below would leave little or no room here; that table compares
// plain second counts instead.
system_clock::time_point at(long long unix) { return system_clock::time_point(seconds(unix)); }

TEST(HttpDate, FormatAndParse) {
  // 784111777 is Sun, 06 Nov 1994 08:49:37 GMT.
  EXPECT_EQ(http::formatHttpDate(at(784111777)), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The edges of the calendar arithmetic: the epoch itself, a leap day in a century year (2000
  // divides by 400, so it has one), and the last second before a new year.
  EXPECT_EQ(http::formatHttpDate(at(0)), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(http::formatHttpDate(at(951782400)), "Tue, 29 Feb 2000 00:00:00 GMT");
  EXPECT_EQ(http::formatHttpDate(at(4102444799)), "Thu, 31 Dec 2099 23:59:59 GMT");
  // Sub-second parts are dropped, not rounded.
  EXPECT_EQ(http::formatHttpDate(at(784111777) + std::chrono::milliseconds(999)), "Sun, 06 Nov 1994 08:49:37 GMT");

  // The first three rows are the same instant in the three date forms HTTP knows. A two-digit year
  // 94 means 1994 and 70 means 1970. The weekday is not held against the date: 16 Nov 1994 was a
  // Wednesday, yet "Sun Nov 16" parses. The rest must match exactly, so another zone name, a
  // trailing blank, a one-digit day, hour 24 or a day the month lacks gives no value.
  const std::pair<const char*, std::optional<long long>> cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun Nov 16 08:49:37 1994", 784111777 + 10 * 86400},
      {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
      {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
      {"Wed, 01 Jan 2020 00:00:00 GMT", 1577836800},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Mon, 29 Feb 1999 00:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
      // Dates the clock cannot hold stand for its last or first whole second.
      {"Fri, 31 Dec 9999 23:59:59 GMT", 9223372036},
      {"Sat, 01 Jan 0000 00:00:00 GMT", -9223372036},
  };
  for (auto [text, want] : cases) {
    SCOPED_TRACE(text);
    auto got = http::parseHttpDate(text);
    // Has to be an ASSERT: if a date that should parse did not, the dereference of got below would
    // be undefined. It also ends the test at the first such mismatch.
    ASSERT_EQ(got.has_value(), want.has_value());
    if (want) {
      // At nanosecond ticks a 64-bit count ends at about 9223372036.85 seconds, and the cast cuts
      // towards zero, so both clamped rows compare as whole seconds.
      EXPECT_EQ(std::chrono::duration_cast<seconds>(got->time_since_epoch()).count(), *want);
    }
  }
}

TEST(ParseRange, Table) {
  struct Case {
    const char* header;
    std::int64_t size;
    RangeResult result;
    // Lengths, not last positions: "bytes=0-4" includes both ends and so gives {0, 5}.
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;  // start, length
  };
  // An end past the file is cut to it, so 5-100 of 10 bytes gives {5, 5}, and a suffix longer than
  // the file, -30, gives all of it. Overlapping ranges stay separate and in the order asked for.
  // None means there is nothing to apply, Unsatisfiable that the syntax was good but no range
  // touches the file, and Invalid that the header is malformed: a reversed range, a sign, a number
  // too large for 64 bits, or a unit other than lower-case "bytes".
  const Case cases[] = {
      {"", 10, RangeResult::None, {}},
      {"bytes=0-4", 10, RangeResult::Ok, {{0, 5}}},
      {"bytes=2-", 10, RangeResult::Ok, {{2, 8}}},
      {"bytes=-3", 10, RangeResult::Ok, {{7, 3}}},
      {"bytes=-30", 10, RangeResult::Ok, {{0, 10}}},
      {"bytes=5-100", 10, RangeResult::Ok, {{5, 5}}},
      {"bytes=9-9", 10, RangeResult::Ok, {{9, 1}}},
      {"bytes=0-0,-1", 10, RangeResult::Ok, {{0, 1}, {9, 1}}},
      {"bytes= 0-1 , 4-5 ", 10, RangeResult::Ok, {{0, 2}, {4, 2}}},
      {"bytes=0-5,2-7", 10, RangeResult::Ok, {{0, 6}, {2, 6}}},
      {"bytes=0-1,,4-5", 10, RangeResult::Ok, {{0, 2}, {4, 2}}},
      // Unsatisfiable ranges are dropped when another one is good.
      {"bytes=0-1,20-30", 10, RangeResult::Ok, {{0, 2}}},
      {"bytes=10-", 10, RangeResult::Unsatisfiable, {}},
      {"bytes=10-20", 10, RangeResult::Unsatisfiable, {}},
      {"bytes=-0", 10, RangeResult::Unsatisfiable, {}},
      {"bytes=0-", 0, RangeResult::Unsatisfiable, {}},
      {"bytes=", 10, RangeResult::None, {}},
      {"bytes=5-4", 10, RangeResult::Invalid, {}},
      {"bytes=a-b", 10, RangeResult::Invalid, {}},
      {"bytes=-", 10, RangeResult::Invalid, {}},
      {"bytes=1", 10, RangeResult::Invalid, {}},
      {"bytes=--1", 10, RangeResult::Invalid, {}},
      {"bytes=+1-2", 10, RangeResult::Invalid, {}},
      {"bytes=0-1,x", 10, RangeResult::Invalid, {}},
      {"bytes=99999999999999999999-", 10, RangeResult::Invalid, {}},
      {"items=0-1", 10, RangeResult::Invalid, {}},
      {"Bytes=0-1", 10, RangeResult::Invalid, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.header) + " size " + std::to_string(c.size));
    std::vector<ByteRange> out;
    EXPECT_EQ(http::parseRange(c.header, c.size, out), c.result);
    // Copied into pairs so that a whole list compares at once and a mismatch prints its numbers.
    // For every result but Ok the expected list is empty, so this also checks that no ranges are
    // left behind on failure.
    std::vector<std::pair<std::int64_t, std::int64_t>> got;
    for (auto r : out) got.emplace_back(r.start, r.length);
    EXPECT_EQ(got, c.ranges);
  }
}

// "bytes=0-0,1-1,..." with `n` one-byte ranges, and `tail` after the last comma.
std::string oneByteRanges(int n, std::string_view tail = "") {
  // The prefix is six characters long, which lets a caller cut it off with substr(6) and put the
  // list behind another element.
  std::string h = "bytes=";
  // Every range leaves a comma behind it, so without a tail the header ends in an empty element: n
  // = 2 gives "bytes=0-0,1-1,".
  for (int i = 0; i < n; ++i) h += std::to_string(i) + "-" + std::to_string(i) + ",";
  h += tail;
  return h;
}

TEST(ParseRange, AtMostAHundredRanges) {
  // Shared by all the calls on purpose: it still holds 100 ranges when the first TooMany comes, so
  // the empty() checks show that parseRange clears it.
  std::vector<ByteRange> out;
  EXPECT_EQ(http::parseRange(oneByteRanges(100), 1000, out), RangeResult::Ok);
  EXPECT_EQ(out.size(), 100u);
  // Empty elements are no ranges; unsatisfiable ones are.
  EXPECT_EQ(http::parseRange(oneByteRanges(100, ",,, ,"), 1000, out), RangeResult::Ok);
  EXPECT_EQ(out.size(), 100u);
  // "5000-" starts past the 1000 bytes and would be dropped from the result, but it is still the
  // 101st range asked for.
  EXPECT_EQ(http::parseRange(oneByteRanges(100, "5000-"), 1000, out), RangeResult::TooMany);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(http::parseRange(oneByteRanges(101), 1000, out), RangeResult::TooMany);
  EXPECT_TRUE(out.empty());
  // Beyond the hundredth range nothing more is read, not even a malformed one.
  EXPECT_EQ(http::parseRange(oneByteRanges(15000, "x"), 100000, out), RangeResult::TooMany);
  // A malformed one among the first hundred still makes the header invalid.
  EXPECT_EQ(http::parseRange("bytes=x," + oneByteRanges(200).substr(6), 1000, out), RangeResult::Invalid);
}

TEST(CheckPreconditions, Table) {
  using P = http::Precondition;
  // Stands for the file's modification time; the three strings below are that second and its two
  // neighbours.
  const auto mod = at(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  const char* same = "Sun, 06 Nov 1994 08:49:37 GMT";
  const char* before = "Sun, 06 Nov 1994 08:49:36 GMT";
  const char* after = "Sun, 06 Nov 1994 08:49:38 GMT";
  struct Case {
    const char* name;
    const char* method;
    std::vector<std::pair<const char*, const char*>> headers;
    // False passes no modification time at all, and then the date conditions have nothing to
    // compare with and are ignored.
    bool hasModTime;
    P outcome;
    // Whether the caller should go on to apply the Range header. False as well when the request
    // has none.
    bool useRange;
  };
  // The rows fix an order. If-Match is weighed first, and If-Unmodified-Since only without it; a
  // failure there ends the matter. Then comes If-None-Match, with If-Modified-Since only in its
  // absence. If-Range is left for last and touches nothing but useRange. A matching If-None-Match
  // gives NotModified for GET and HEAD but Failed for POST. If-Modified-Since and If-Range are
  // ignored on POST, which is why the mismatched If-Range there still leaves useRange true.
  const Case cases[] = {
      {"no conditions", "GET", {}, true, P::Proceed, false},
      {"range alone", "GET", {{"Range", "bytes=0-1"}}, true, P::Proceed, true},
      {"IMS equal", "GET", {{"If-Modified-Since", same}}, true, P::NotModified, false},
      {"IMS later", "GET", {{"If-Modified-Since", after}}, true, P::NotModified, false},
      {"IMS in year 9999", "GET", {{"If-Modified-Since", "Fri, 31 Dec 9999 23:59:59 GMT"}}, true, P::NotModified, false},
      {"IMS earlier", "GET", {{"If-Modified-Since", before}}, true, P::Proceed, false},
      {"IMS on HEAD", "HEAD", {{"If-Modified-Since", same}}, true, P::NotModified, false},
      {"IMS on POST is ignored", "POST", {{"If-Modified-Since", same}}, true, P::Proceed, false},
      {"IMS without modtime", "GET", {{"If-Modified-Since", same}}, false, P::Proceed, false},
      {"IMS unparsable", "GET", {{"If-Modified-Since", "yesterday"}}, true, P::Proceed, false},
      {"IUS earlier fails", "GET", {{"If-Unmodified-Since", before}}, true, P::Failed, false},
      {"IUS equal passes", "GET", {{"If-Unmodified-Since", same}}, true, P::Proceed, false},
      {"IUS without modtime", "GET", {{"If-Unmodified-Since", before}}, false, P::Proceed, false},
      {"If-Match star", "GET", {{"If-Match", "*"}}, true, P::Proceed, false},
      {"If-Match tag without our tag", "GET", {{"If-Match", "\"abc\""}}, true, P::Failed, false},
      {"If-Match garbage", "PUT", {{"If-Match", "abc"}}, true, P::Failed, false},
      // If-Match decides; If-Unmodified-Since is not looked at.
      {"If-Match star beats IUS", "GET", {{"If-Match", "*"}, {"If-Unmodified-Since", before}}, true, P::Proceed, false},
      {"INM star on GET", "GET", {{"If-None-Match", "*"}}, true, P::NotModified, false},
      {"INM star on HEAD", "HEAD", {{"If-None-Match", "*"}}, false, P::NotModified, false},
      {"INM star on POST", "POST", {{"If-None-Match", "*"}}, true, P::Failed, false},
      {"INM in list", "GET", {{"If-None-Match", "\"a\", *"}}, true, P::NotModified, false},
      // A non-matching If-None-Match means If-Modified-Since is ignored.
      {"INM other tag overrides IMS", "GET", {{"If-None-Match", "\"x\""}, {"If-Modified-Since", same}}, true,
       P::Proceed, false},
      {"If-Range equal date", "GET", {{"Range", "bytes=0-1"}, {"If-Range", same}}, true, P::Proceed, true},
      {"If-Range other date", "GET", {{"Range", "bytes=0-1"}, {"If-Range", before}}, true, P::Proceed, false},
      {"If-Range etag", "GET", {{"Range", "bytes=0-1"}, {"If-Range", "\"abc\""}}, true, P::Proceed, false},
      {"If-Range without modtime", "GET", {{"Range", "bytes=0-1"}, {"If-Range", same}}, false, P::Proceed, false},
      {"If-Range ignored on POST", "POST", {{"Range", "bytes=0-1"}, {"If-Range", before}}, true, P::Proceed, true},
      {"IUS fails before INM", "GET", {{"If-Unmodified-Since", before}, {"If-None-Match", "*"}}, true, P::Failed,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Headers h;
    for (auto [k, v] : c.headers) h.add(k, v);
    // No entity tag is passed in this table, so a named tag in If-Match cannot match and fails,
    // while "*" passes.
    auto r = http::checkPreconditions(c.method, h, c.hasModTime ? std::optional(mod) : std::nullopt);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.useRange, c.useRange);
  }
}

// The same weak tag gives two answers against "v1": If-None-Match compares weakly and sees a
// match, If-Match needs a strong one and fails.
TEST(CheckPreconditions, EntityTagWhenGiven) {
  http::Headers h;
  h.add("If-None-Match", "W/\"v1\"");
  EXPECT_EQ(http::checkPreconditions("GET", h, std::nullopt, "\"v1\"").outcome, http::Precondition::NotModified);
  http::Headers m;
  m.add("If-Match", "W/\"v1\"");  // weak tags never match strongly
  EXPECT_EQ(http::checkPreconditions("GET", m, std::nullopt, "\"v1\"").outcome, http::Precondition::Failed);
}

// Concatenated body of a response whose segments are in memory.
std::string bodyOf(const http::Response& res) {
  // Without segments the whole body is in res.body.
  if (res.segments.empty()) return res.body;
  std::string out;
  for (const auto& s : res.segments) {
    // An EXPECT only records the failure, so a file segment would be reported and the joining
    // would go on.
    EXPECT_FALSE(s.fromFile);
    // A segment's bytes are either in its view or in its own string; an empty view means the
    // string.
    out += s.view.empty() ? std::string_view(s.bytes) : s.view;
  }
  return out;
}

// The body is an owned copy, so checking it does not depend on what the segments in res point to.
struct Served {
  http::Response res;
  std::string body;
};

// Runs one request through serveContent as if `content` were the file. Without `mod` the file has
// no known time, so no Last-Modified is sent and the date conditions cannot apply.
Served serve(std::vector<std::pair<const char*, const char*>> headers, std::string_view content,
             std::optional<system_clock::time_point> mod = std::nullopt, const char* method = "GET") {
  http::Request req;
  req.method = method;
  for (auto [k, v] : headers) req.headers.add(k, v);
  http::FileContent fc;
  fc.bytes = content;
  // Set by hand, separately from the bytes, so the two have to agree.
  fc.size = static_cast<std::int64_t>(content.size());
  fc.modTime = mod;
  Served s;
  http::serveContent(req, s.res, "text/plain", std::move(fc));
  s.body = bodyOf(s.res);
  return s;
}

// Each digit equals its own offset, so a body shows at a glance which range was sent.
constexpr std::string_view kContent = "0123456789";

TEST(ServeContent, WholeAndSingleRange) {
  auto whole = serve({}, kContent);
  EXPECT_EQ(whole.res.status, 200);
  EXPECT_EQ(whole.body, kContent);
  EXPECT_EQ(whole.res.headers.get("Accept-Ranges"), "bytes");
  EXPECT_EQ(whole.res.headers.get("Content-Type"), "text/plain");
  // serve() was given no modification time, so there is none to announce.
  EXPECT_FALSE(whole.res.headers.has("Last-Modified"));

  auto part = serve({{"Range", "bytes=2-4"}}, kContent);
  EXPECT_EQ(part.res.status, 206);
  EXPECT_EQ(part.body, "234");
  EXPECT_EQ(part.res.headers.get("Content-Range"), "bytes 2-4/10");

  // Ranges adding up to more than the file are answered with the whole file.
  auto big = serve({{"Range", "bytes=0-8,1-9"}}, kContent);
  // The two ranges take 9 bytes each, 18 in all against a file of 10.
  EXPECT_EQ(big.res.status, 200);
  EXPECT_EQ(big.body, kContent);
}

TEST(ServeContent, MultipleRanges) {
  // The suffix -2 of 10 bytes is 8-9. Together the ranges take 4 bytes, less than the file, so
  // they are sent as parts.
  auto s = serve({{"Range", "bytes=0-1,-2"}}, kContent);
  EXPECT_EQ(s.res.status, 206);
  std::string ct(s.res.headers.get("Content-Type").value_or(""));
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(ct.starts_with(prefix));
  // The boundary changes with each response, so it has to be read from the header before the body
  // can be compared.
  std::string b = ct.substr(prefix.size());
  EXPECT_GE(b.size(), 30u);
  // Spells out the framing byte by byte: each part repeats the file's own type and its range, a
  // line break comes before every boundary but the first, and the last one ends in two dashes.
  EXPECT_EQ(s.body, "--" + b + "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain\r\n\r\n01\r\n--" + b +
                        "\r\nContent-Range: bytes 8-9/10\r\nContent-Type: text/plain\r\n\r\n89\r\n--" + b + "--\r\n");
  // The range belongs to each part here, not to the response as a whole.
  EXPECT_FALSE(s.res.headers.has("Content-Range"));
  // Boundaries differ between responses.
  auto again = serve({{"Range", "bytes=0-1,-2"}}, kContent);
  EXPECT_NE(again.res.headers.get("Content-Type"), s.res.headers.get("Content-Type"));
}

TEST(ServeContent, ManyRangesGetTheWholeFileOnce) {
  const std::string content(1000, 'x');
  const std::string hundredRanges = oneByteRanges(100);
  // A hundred ranges is the most that is accepted, and their 100 bytes are well below the file's
  // 1000, so neither limit applies.
  auto hundred = serve({{"Range", hundredRanges.c_str()}}, content);
  EXPECT_EQ(hundred.res.status, 206);
  EXPECT_TRUE(hundred.res.headers.get("Content-Type").value_or("").starts_with("multipart/byteranges; boundary="));
  EXPECT_FALSE(hundred.res.headers.has("Content-Range"));

  const std::string many = oneByteRanges(15000);
  auto s = serve({{"Range", many.c_str()}}, content);
  // parseRange reports TooMany for this header; the request is then served as if it had no Range,
  // not refused.
  EXPECT_EQ(s.res.status, 200);
  EXPECT_EQ(s.body, content);
  EXPECT_EQ(s.res.headers.get("Content-Type"), "text/plain");
  EXPECT_FALSE(s.res.headers.has("Content-Range"));
}

TEST(ServeContent, BadRanges) {
  auto unsat = serve({{"Range", "bytes=20-"}}, kContent);
  EXPECT_EQ(unsat.res.status, 416);
  // The star stands for no range and the 10 tells the client the real size. The malformed header
  // below gets the same status without this field.
  EXPECT_EQ(unsat.res.headers.get("Content-Range"), "bytes */10");
  EXPECT_EQ(unsat.res.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(unsat.body, "invalid range: failed to overlap\n");

  auto bad = serve({{"Range", "bytes=x"}}, kContent);
  EXPECT_EQ(bad.res.status, 416);
  EXPECT_FALSE(bad.res.headers.has("Content-Range"));
  EXPECT_EQ(bad.body, "invalid range\n");

  // An empty file ignores a range it can't satisfy.
  auto empty = serve({{"Range", "bytes=0-"}}, "");
  // parseRange alone calls this header unsatisfiable at size 0, so the 200 is decided in
  // serveContent.
  EXPECT_EQ(empty.res.status, 200);
  EXPECT_EQ(empty.body, "");
}

// A precompressed file goes out with its Content-Encoding set beforehand;
// an answer that sends none of its bytes must not claim the coding.
TEST(ServeContent, ErrorsAreNeverMarkedEncoded) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> headers;
    int status;
    bool encoded;
  } cases[] = {
      {"range", {{"Range", "bytes=2-4"}}, 206, true},
      {"whole", {}, 200, true},
      {"no overlap", {{"Range", "bytes=20-"}}, 416, false},
      {"bad range", {{"Range", "bytes=x"}}, 416, false},
      {"failed precondition", {{"If-Match", "\"other\""}}, 412, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    http::Request req;
    req.method = "GET";
    for (auto [name, value] : k.headers) req.headers.add(name, value);
    http::Response res;
    // Set before the call, as for a file stored compressed; serveContent has to take it away again
    // where it answers with an error.
    res.headers.set("Content-Encoding", "br");
    res.headers.set("ETag", "\"x-br\"");
    http::FileContent fc;
    fc.bytes = kContent;
    fc.size = static_cast<std::int64_t>(kContent.size());
    http::serveContent(req, res, "text/plain", std::move(fc));
    EXPECT_EQ(res.status, k.status);
    // A 206 keeps the coding, because its bytes are a slice of the encoded file.
    EXPECT_EQ(res.headers.has("Content-Encoding"), k.encoded);
  }
}

TEST(ServeContent, Conditional) {
  // Half a second past the whole second that the headers can express.
  const auto mod = at(784111777) + std::chrono::milliseconds(500);
  auto fresh = serve({}, kContent, mod);
  EXPECT_EQ(fresh.res.headers.get("Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT");

  // Compared at whole seconds, so the fraction of the file's time doesn't count.
  auto nm = serve({{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}}, kContent, mod);
  EXPECT_EQ(nm.res.status, 304);
  EXPECT_EQ(nm.body, "");
  // serveContent was given a type, but a 304 carries no body for it to describe.
  EXPECT_FALSE(nm.res.headers.has("Content-Type"));
  EXPECT_EQ(nm.res.headers.get("Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT");

  auto pf = serve({{"If-Unmodified-Since", "Sun, 06 Nov 1994 08:49:36 GMT"}}, kContent, mod);
  EXPECT_EQ(pf.res.status, 412);
  EXPECT_EQ(pf.body, "");

  // The date differs from the file's, so the client's partial copy is out of date and it gets the
  // whole file in place of the range.
  auto stale = serve({{"Range", "bytes=0-0"}, {"If-Range", "Sun, 06 Nov 1994 08:49:30 GMT"}}, kContent, mod);
  EXPECT_EQ(stale.res.status, 200);
  EXPECT_EQ(stale.body, kContent);

  // The epoch counts as no time at all.
  auto epoch = serve({{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}}, kContent, at(0));
  EXPECT_EQ(epoch.res.status, 200);
  EXPECT_FALSE(epoch.res.headers.has("Last-Modified"));
}

TEST(ServeContent, DiskFileBecomesFileSegments) {
  // An array and not a pointer to a literal, since mkstemp writes the final name over the X's. The
  // name is unlinked right after; the open descriptor keeps the data reachable and no file stays
  // behind.
  char path[] = "/tmp/file_responder_testXXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  ASSERT_EQ(::write(fd, kContent.data(), kContent.size()), 10);
  http::Request req;
  req.method = "GET";
  req.headers.add("Range", "bytes=3-5");
  http::FileContent fc;
  // From here the descriptor has an owner, so the test must not close fd itself.
  fc.fd = http::UniqueFd(fd);
  fc.size = 10;
  http::Response res;
  http::serveContent(req, res, "application/octet-stream", std::move(fc));
  EXPECT_EQ(res.status, 206);
  ASSERT_EQ(res.segments.size(), 1u);
  EXPECT_TRUE(res.segments[0].fromFile);
  // Bytes 3-5 become an offset and a length. The write above left the file position at the end, so
  // the segment has to say where to start.
  EXPECT_EQ(res.segments[0].offset, 3);
  EXPECT_EQ(res.segments[0].length, 3);
  // Ownership has passed through fc into the response, which needs the descriptor open until the
  // segments are sent.
  EXPECT_EQ(res.file.get(), fd);
}

}  // namespace
