// The text forms of parameters and of timestamps read back from the server.
#include <gtest/gtest.h>

#include "platform/pg/pg.h"

namespace {

using namespace std::chrono;

// Adds the time of day to midnight UTC of the date. The last argument counts microseconds, so half
// a second is 500000, not 5.
pg::TimePoint utc(int y, unsigned mo, unsigned d, int h, int mi, int s, long us = 0) {
  return pg::TimePoint(sys_days(year{y} / month{mo} / day{d}) + hours(h) + minutes(mi) + seconds(s) + microseconds(us));
}

TEST(Param, TextForms) {
  struct Case {
    const char* name;
    pg::Param param;
    // nullopt stands for SQL NULL, which must stay distinct from an empty string.
    std::optional<std::string> text;
  };
  // Digits below a microsecond are cut, not rounded: 5 us plus 999 ns gives .000005. Array
  // elements are all quoted, which keeps the word NULL a string and an empty element visible;
  // inside the quotes, a quote or backslash gets a backslash before it.
  const Case cases[] = {
      {"null", std::nullopt, std::nullopt},
      {"empty text is not null", "", ""},
      {"string", std::string("a b"), "a b"},
      {"bool true", true, "t"},
      {"bool false", false, "f"},
      {"int", 42, "42"},
      {"int64 min", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {"size", std::size_t{7}, "7"},
      {"optional empty", std::optional<std::string>(), std::nullopt},
      {"optional int", std::optional<std::int64_t>(5), "5"},
      {"time with micros", utc(2026, 12, 20, 5, 12, 42, 123456), "2026-12-20T05:12:42.123456+00:00"},
      {"time whole second", utc(2001, 2, 3, 4, 5, 6), "2001-02-03T04:05:06.000000+00:00"},
      {"time before 1970", utc(1969, 7, 20, 20, 17, 40, 1), "1969-07-20T20:17:40.000001+00:00"},
      {"time sub-micro is cut", utc(2020, 1, 1, 0, 0, 0, 5) + nanoseconds(999), "2020-01-01T00:00:00.000005+00:00"},
      {"empty array", std::vector<std::string>{}, "{}"},
      {"array quoted", std::vector<std::string>{"a", "", "b,c", "NULL"}, R"({"a","","b,c","NULL"})"},
      {"array escapes", std::vector<std::string>{R"(q"q)", R"(b\s)", "{x}"}, R"({"q\"q","b\\s","{x}"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.param.text(), c.text);
  }
}

TEST(Timestamp, Parse) {
  struct Case {
    const char* text;
    // nullopt means that the parser must refuse the text.
    std::optional<pg::TimePoint> want;
  };
  // The offset is subtracted to reach UTC: 21:12:42.5-08 on the 19th is 05:12:42.5 on the 20th,
  // and .5 reads as 500000 us. An offset may carry minutes and seconds. A year too large for
  // TimePoint gives max(), the same as infinity.
  const Case cases[] = {
      {"2026-12-20 06:12:42.123456+01", utc(2026, 12, 20, 5, 12, 42, 123456)},
      {"2026-12-20 05:12:42.123456+00", utc(2026, 12, 20, 5, 12, 42, 123456)},
      {"2026-12-20 10:42:42+05:30", utc(2026, 12, 20, 5, 12, 42)},
      {"2026-12-19 21:12:42.5-08", utc(2026, 12, 20, 5, 12, 42, 500000)},
      {"2026-12-20 00:00:00.000001-05", utc(2026, 12, 20, 5, 0, 0, 1)},
      {"1900-01-01 00:19:32+00:19:32", utc(1900, 1, 1, 0, 0, 0)},
      {"1969-12-31 23:59:59.999999+00", utc(1969, 12, 31, 23, 59, 59, 999999)},
      {"2024-02-29 12:00:00Z", utc(2024, 2, 29, 12, 0, 0)},
      {"2024-02-29T12:00:00+0100", utc(2024, 2, 29, 11, 0, 0)},
      {"infinity", pg::TimePoint::max()},
      {"-infinity", pg::TimePoint::min()},
      {"20000-01-01 00:00:00+00", pg::TimePoint::max()},
      {"", std::nullopt},
      {"2026-12-20", std::nullopt},
      {"2026-12-20 06:12:42", std::nullopt},  // no offset: not a timestamptz
      {"2026-02-30 06:12:42+00", std::nullopt},
      {"2026-12-20 06:12:42.+00", std::nullopt},
      {"2026-12-20 06:12:42+00 BC", std::nullopt},
      {"2026-12-20 25:12:42+00", std::nullopt},
      {"2026-12-20 06:12:42+0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(pg::parseTimestamp(c.text), c.want);
  }
}

TEST(Timestamp, FormatParsesBack) {
  // The inputs are whole microseconds because the text has six decimals; anything finer would not
  // compare equal after the round trip.
  for (auto t : {utc(2026, 12, 20, 5, 12, 42, 123456), utc(1950, 6, 1, 0, 0, 0, 999999), utc(2262, 1, 1, 0, 0, 0)}) {
    SCOPED_TRACE(pg::formatTimestamp(t));
    EXPECT_EQ(pg::parseTimestamp(pg::formatTimestamp(t)), t);
  }
}

TEST(Result, EmptyResultReadsAsNothing) {
  // No statement has run, so row 0 and column 0 do not exist; the accessors must still answer,
  // with null and empty text.
  pg::Result r;
  EXPECT_EQ(r.rows(), 0);
  EXPECT_EQ(r.affected(), 0);
  EXPECT_TRUE(r.isNull(0, 0));
  EXPECT_EQ(r.text(0, 0), "");
}

}  // namespace
