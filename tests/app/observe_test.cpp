/*
 * Checks which request ids are accepted from outside, with 64 characters as the longest, and how
 * many body bytes an answer is counted as sending.
 */
#include "app/observe.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(RequestId, OnlyShortIdsOfTheSafeCharactersAreTaken) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"abc-123_X.y", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"", false},
      {"has space", false},
      {"quote\"", false},
      {"new\nline", false},
      {"semi;colon", false},
      {"\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(app::acceptableRequestId(c.id), c.ok);
  }
}

TEST(BodyBytes, CountsWhatTheAnswerCarries) {
  http::Request get;
  get.method = "GET";
  http::Request head;
  head.method = "HEAD";
  http::Response text;
  text.body = "hello";
  http::Response segmented;
  segmented.segments.push_back(http::BodySegment{.bytes = "ab"});
  // Counts with its length, not with its offset: 2 bytes in memory and 100 from the file give the
  // 102 expected below.
  segmented.segments.push_back(http::BodySegment{.fromFile = true, .offset = 10, .length = 100});
  http::Response notModified;
  // A 304 answer has no body on the wire, so the text set here must count as 0, as for HEAD.
  notModified.status = 304;
  notModified.body = "ignored";
  EXPECT_EQ(app::bodyBytes(get, text), 5u);
  EXPECT_EQ(app::bodyBytes(head, text), 0u);
  EXPECT_EQ(app::bodyBytes(get, segmented), 102u);
  EXPECT_EQ(app::bodyBytes(get, notModified), 0u);
}

}  // namespace
