// Parameters and results: the text forms that travel to and from the server.
#include <charconv>
#include <cstdio>

#include <libpq-fe.h>

#include "platform/pg/pg.h"

namespace pg {

namespace {

// Reads exactly `n` digits at `pos`.
bool digits(std::string_view s, std::size_t& pos, std::size_t n, int& out) {
  // pos and out change only once all n digits are read, so a failed call leaves both as they were.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

// Steps past c only when it comes next. On false pos stays put, which lets the offset parsing test
// for an optional ':' and then try another form.
bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::optional<TimePoint> parseTimestamp(std::string_view s) {
  using namespace std::chrono;
  if (s == "infinity") return TimePoint::max();
  if (s == "-infinity") return TimePoint::min();

  std::size_t pos = 0;
  // Years past 9999 have more digits.
  std::size_t yearDigits = 0;
  while (yearDigits < s.size() && s[yearDigits] >= '0' && s[yearDigits] <= '9') ++yearDigits;
  // Empty input has a run of zero digits and ends here.
  if (yearDigits < 4 || yearDigits > 6) return std::nullopt;
  int y, mo, d, h, mi, sec;
  if (!digits(s, pos, yearDigits, y) || !expect(s, pos, '-') || !digits(s, pos, 2, mo) || !expect(s, pos, '-') ||
      !digits(s, pos, 2, d))
    return std::nullopt;
  if (pos >= s.size() || (s[pos] != ' ' && s[pos] != 'T')) return std::nullopt;
  ++pos;
  if (!digits(s, pos, 2, h) || !expect(s, pos, ':') || !digits(s, pos, 2, mi) || !expect(s, pos, ':') ||
      !digits(s, pos, 2, sec))
    return std::nullopt;
  long micros = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    // Each digit weighs a tenth of the one before: ".25" gives 2 * 100000 + 5 * 10000 = 250000.
    // After the sixth digit scale is 0, so longer fractions are consumed without adding anything.
    long scale = 100000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      micros += (s[pos] - '0') * scale;  // digits past the sixth are dropped
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }

  int offsetSeconds = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om = 0, os = 0;
    // The hour is required once there is a sign; minutes and seconds stay 0 when absent, so "+05"
    // is complete.
    if (!digits(s, pos, 2, oh)) return std::nullopt;
    // "+05:30", "+00:19:32" (local mean time of old dates); also "+0530".
    if (expect(s, pos, ':')) {
      if (!digits(s, pos, 2, om)) return std::nullopt;
      if (expect(s, pos, ':') && !digits(s, pos, 2, os)) return std::nullopt;
    } else if (pos < s.size() && !digits(s, pos, 2, om)) {
      return std::nullopt;
    }
    if (om > 59 || os > 59) return std::nullopt;
    // East is positive and is subtracted below to reach UTC: "12:00:00-03:30" has offset -12600
    // and becomes 15:30:00.
    offsetSeconds = sign * (oh * 3600 + om * 60 + os);
  } else {
    // A time without an offset names no definite instant, so it is refused.
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;  // " BC" and anything else

  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() refuses days the month lacks, such as 30 February. Second 60 is let through and the sum
  // carries it into the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  // The sum stays in microseconds so that dates outside the nanosecond range can still be compared
  // with its ends before the final cast.
  sys_time<microseconds> t =
      sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) + microseconds(micros) - seconds(offsetSeconds);
  // The clock's nanoseconds span about 1678 to 2262; beyond, the ends stand in.
  if (t >= time_point_cast<microseconds>(TimePoint::max())) return TimePoint::max();
  if (t <= time_point_cast<microseconds>(TimePoint::min())) return TimePoint::min();
  return time_point_cast<TimePoint::duration>(t);
}

std::string formatTimestamp(TimePoint t) {
  using namespace std::chrono;
  // Rounds down, not toward zero, so times before 1970 work: one nanosecond before the epoch
  // becomes 1969-12-31T23:59:59.999999, and the time of day is never negative.
  auto us = floor<microseconds>(t);
  auto dayStart = floor<days>(us);
  year_month_day ymd{dayStart};
  hh_mm_ss<microseconds> hms{us - dayStart};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%06lld+00:00", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()), static_cast<long long>(hms.subseconds().count()));
  return buf;
}

Param::Param(TimePoint t) : text_(formatTimestamp(t)) {}

// Builds an array literal with every item quoted, so commas, braces, empty items and the word NULL
// stay plain text. The items a"b and c give {"a\"b","c"}; no items give {}.
Param::Param(const std::vector<std::string>& items) {
  std::string s = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) s += ',';
    s += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') s += '\\';
      s += c;
    }
    s += '"';
  }
  s += '}';
  text_ = std::move(s);
}

// Takes ownership of r, which may be null; the accessors then report an empty result.
Result::Result(pg_result* r) : res_(r) {}
Result::Result(Result&& o) noexcept : res_(std::exchange(o.res_, nullptr)) {}
Result& Result::operator=(Result&& o) noexcept {
  // Without this check a self-move would clear the result and then store the freed pointer again.
  if (this != &o) {
    if (res_) PQclear(res_);
    res_ = std::exchange(o.res_, nullptr);
  }
  return *this;
}
Result::~Result() {
  if (res_) PQclear(res_);
}

int Result::rows() const { return res_ ? PQntuples(res_) : 0; }
int Result::columns() const { return res_ ? PQnfields(res_) : 0; }

std::int64_t Result::affected() const {
  if (!res_) return 0;
  // Commands that report no row count yield an empty string, which leaves n at 0.
  std::string_view s = PQcmdTuples(res_);
  std::int64_t n = 0;
  std::from_chars(s.data(), s.data() + s.size(), n);
  return n;
}

std::string_view Result::commandTag() const {
  if (!res_) return {};
  std::string_view s = PQcmdStatus(res_);
  // "INSERT 0 5" gives "INSERT"; a tag without a space is returned whole. The view points into the
  // result and ends with it.
  return s.substr(0, s.find(' '));
}

bool Result::isNull(int row, int col) const {
  // A cell outside the result counts as null, so the getters built on this fall back to their
  // defaults without asking libpq.
  if (!res_ || row < 0 || row >= rows() || col < 0 || col >= columns()) return true;
  return PQgetisnull(res_, row, col) != 0;
}

// The view is valid only while this result is held. Null and an empty string look alike here;
// isNull tells them apart.
std::string_view Result::text(int row, int col) const {
  if (isNull(row, col)) return {};
  return {PQgetvalue(res_, row, col), static_cast<std::size_t>(PQgetlength(res_, row, col))};
}

std::int64_t Result::int64(int row, int col) const {
  std::string_view s = text(row, col);
  std::int64_t n = 0;
  // On null, non-numeric or overflowing text n stays 0; parsing stops at the first non-digit, so
  // "12.5" gives 12.
  std::from_chars(s.data(), s.data() + s.size(), n);
  return n;
}

bool Result::boolean(int row, int col) const { return text(row, col) == "t"; }

// Null or unparsable text gives the clock's epoch.
TimePoint Result::time(int row, int col) const { return parseTimestamp(text(row, col)).value_or(TimePoint{}); }

std::optional<TimePoint> Result::optTime(int row, int col) const {
  // Checked first because time() would turn a null into the epoch.
  if (isNull(row, col)) return std::nullopt;
  return time(row, col);
}

}  // namespace pg
