/*
 * Checks JSON string escaping, a writer that builds JSON call by call, and the text form of time
 * points, each against exact expected output. The writer's calls chain and it places the commas
 * itself; the text is taken with str() or take() after the outermost array or object is closed.
 * Time output depends on the process's TZ setting, so the time cases hold a guard object that sets
 * it while they run.
 */
#include "platform/text/json.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>

namespace {

using text::JsonWriter;

std::string jsonQuoted(std::string_view s) {
  std::string out;
  text::appendJsonString(out, s);
  return out;
}

TEST(JsonString, Escaping) {
  struct Case {
    // A std::string because one input begins with a NUL byte, where a C string would end.
    std::string in;
    std::string want;
  };
  // Valid UTF-8 passes through as raw bytes, except U+2028 and U+2029, which are escaped like <, >
  // and &. A slash is left alone.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"<script>&", R"("\u003cscript\u003e\u0026")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f\x0b", 4), R"("\u0000\u0001\u001f\u000b")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9|\xe2\x80\xa7", "\"\\u2028|\\u2029|\xe2\x80\xa7\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays as it is
      // Invalid UTF-8: each byte that begins no valid sequence is one \ufffd.
      {"a\xffz", R"("a\ufffdz")"},
      {"\x80", R"("\ufffd")"},
      {"\xc3", R"("\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xe2\x82z", R"("\ufffd\ufffdz")"},
      {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},          // overlong "/"
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},  // overlong
      {"\xf0\x80\x80\xaf", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate U+D800
      {"\xed\x9f\xbf", "\"\xed\x9f\xbf\""},         // U+D7FF is fine
      {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},  // U+10FFFF
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xf5\x80", R"("\ufffd\ufffd")"},
      {"\xc3\xa9\xc3", "\"\xc3\xa9\\ufffd\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.want);
    EXPECT_EQ(jsonQuoted(tc.in), tc.want);
  }
}

TEST(JsonWriter, NestedValues) {
  JsonWriter w;
  w.beginObject();
  w.key("id").integer(-42);
  w.key("name").string("a<b");
  w.key("ok").boolean(true);
  w.key("none").null();
  w.key("empty").beginArray().endArray();
  w.key("list").beginArray();
  w.beginObject().key("x").integer(1).endObject();
  w.beginObject().endObject();
  w.string("s").integer(9223372036854775807).boolean(false);
  w.endArray();
  // Raw text goes in without quotes or escaping, so it must be valid JSON already.
  w.key("raw").raw(R"({"k":[1,2]})");
  w.key("last").beginObject().key("n").null().endObject();
  w.endObject();
  EXPECT_EQ(w.str(),
            R"({"id":-42,"name":"a\u003cb","ok":true,"none":null,"empty":[],"list":[{"x":1},{},"s",)"
            R"(9223372036854775807,false],"raw":{"k":[1,2]},"last":{"n":null}})");
}

TEST(JsonWriter, TopLevelArrayAndTake) {
  JsonWriter w;
  // Raw values take part in the comma handling like the others: "1" and "2" become [1,2].
  w.beginArray().raw("1").raw("2").endArray();
  EXPECT_EQ(w.take(), "[1,2]");
}

// Runs the time cases under a given zone and restores the old one.
class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    // The old value is copied before setenv, which may invalidate the pointer that getenv
    // returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library read TZ again; the setting holds for the whole process, not just this
    // thread.
    tzset();
  }
  ~TimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      // A variable that was not set is removed again, since an empty TZ is not the same as none.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(FormatRFC3339, ZonesAndFractions) {
  using namespace std::chrono;
  // 2031-01-05 09:07:03 UTC
  const sys_seconds base{seconds(1925370423)};
  struct Case {
    const char* tz;
    system_clock::duration extra;
    const char* want;
  };
  // POSIX zone strings count westward: "EET-2" lies two hours east, giving +02:00, and
  // "<-0330>3:30" lies west, so 09:07:03 becomes 05:37:03. Fractions lose their trailing zeros:
  // 120 microseconds print as .00012.
  const Case cases[] = {
      {"UTC", {}, "2031-01-05T09:07:03Z"},
      {"UTC", milliseconds(500), "2031-01-05T09:07:03.5Z"},
      {"UTC", microseconds(120), "2031-01-05T09:07:03.00012Z"},
      {"UTC", microseconds(999999), "2031-01-05T09:07:03.999999Z"},
      {"UTC", nanoseconds(1999), "2031-01-05T09:07:03.000001Z"},  // below a microsecond: cut off
      {"UTC", nanoseconds(999), "2031-01-05T09:07:03Z"},
      {"EET-2", {}, "2031-01-05T11:07:03+02:00"},
      {"<-0330>3:30", milliseconds(10), "2031-01-05T05:37:03.01-03:30"},
      {"Europe/Berlin", {}, "2031-01-05T10:07:03+01:00"},
      {"Europe/Berlin", days(180), "2031-07-04T11:07:03+02:00"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.want);
    // Lives for one round, so the old zone is back before the next case sets its own.
    TimeZone zone(tc.tz);
    EXPECT_EQ(text::formatRFC3339(base + tc.extra), tc.want);
  }
}

TEST(FormatRFC3339, BeforeEpochAndWriter) {
  using namespace std::chrono;
  TimeZone zone("UTC");
  // A quarter second before the epoch is second -1 plus .75, so the seconds must be rounded down
  // and not towards zero.
  EXPECT_EQ(text::formatRFC3339(sys_seconds{} - milliseconds(250)), "1969-12-31T23:59:59.75Z");
  JsonWriter w;
  w.beginArray().time(sys_seconds{}).optTime(std::nullopt).optTime(sys_seconds{seconds(1)}).endArray();
  EXPECT_EQ(w.str(), R"(["1970-01-01T00:00:00Z",null,"1970-01-01T00:00:01Z"])");
}

}  // namespace
