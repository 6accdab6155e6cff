/*
 * Decides how a file goes out in answer to a request: whole, as one or several byte ranges, or not
 * at all. serveContent drives it: it sets Last-Modified, has checkPreconditions weigh the
 * conditional headers, and only if these let it go on does it parse Range and fill the response
 * with segments. The segments refer to the file or to the caller's memory, so no content is read
 * here. A caller with an entity tag must put ETag into the response's headers before the call, as
 * the tag checks take it from there.
 */
#include "platform/http/file_responder.h"

#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <limits>

#include "platform/http/trim.h"
#include "platform/text/hex.h"

namespace http {

namespace sc = std::chrono;

namespace {

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A non-negative decimal that fits in int64; digits only.
std::optional<std::int64_t> parseDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tested before multiplying, because signed overflow is undefined: with v at
    // 922337203685477580 a next digit of 7 still fits the maximum 9223372036854775807, an 8 does
    // not.
    if (v > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Unix second 0 counts as no time at all, like an unset value: such a file gets no Last-Modified,
// and If-Modified-Since and If-Unmodified-Since are passed over.
bool isZeroTime(const std::optional<sc::system_clock::time_point>& t) {
  return !t || sc::floor<sc::seconds>(t->time_since_epoch()).count() == 0;
}

std::int64_t unixSeconds(sc::system_clock::time_point t) {
  return sc::floor<sc::seconds>(t.time_since_epoch()).count();
}

// None means the header has no say, being absent, empty or not applicable. True lets the request
// go on; False stops it or, for If-Range, drops the range.
enum class Cond { None, True, False };

// An entity tag at the start of `s` ("x" or W/"x"); empty when malformed.
std::string_view scanETag(std::string_view s, std::string_view& rest) {
  s = trimBlanks(s, kOwsAndLineEnds);
  std::size_t start = s.starts_with("W/") ? 2 : 0;
  rest = {};
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80) continue;
    if (c == '"') {
      rest = s.substr(i + 1);
      return s.substr(0, i + 1);
    }
    return {};
  }
  return {};
}

// A weak tag begins with W and so fails here even against an identical one; a resource without a
// tag matches nothing.
bool strongMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a.front() == '"';
}

std::string_view opaque(std::string_view tag) { return tag.starts_with("W/") ? tag.substr(2) : tag; }

// Only the quoted parts are compared, so W/"x" and "x" pair up.
bool weakMatch(std::string_view a, std::string_view b) { return !a.empty() && opaque(a) == opaque(b); }

// Whether the entity-tag list holds "*" or a tag that `match` pairs with
// `etag`; the scan stops at the first malformed element.
bool listMatches(std::string_view list, std::string_view etag, bool (*match)(std::string_view, std::string_view)) {
  for (;;) {
    list = trimBlanks(list, kOwsAndLineEnds);
    if (list.empty()) return false;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    // "*" matches even when the resource has no tag.
    if (list.front() == '*') return true;
    std::string_view rest;
    auto tag = scanETag(list, rest);
    if (tag.empty()) return false;
    if (match(tag, etag)) return true;
    list = rest;
  }
}

Cond checkIfMatch(const Headers& h, std::string_view etag) {
  auto v = h.get("If-Match");
  if (!v || v->empty()) return Cond::None;
  return listMatches(*v, etag, strongMatch) ? Cond::True : Cond::False;
}

// The sense is turned round: a matching tag means the client already holds this content, so the
// result is False.
Cond checkIfNoneMatch(const Headers& h, std::string_view etag) {
  auto v = h.get("If-None-Match");
  if (!v || v->empty()) return Cond::None;
  return listMatches(*v, etag, weakMatch) ? Cond::False : Cond::True;
}

Cond checkIfUnmodifiedSince(const Headers& h, const std::optional<sc::system_clock::time_point>& mod) {
  auto v = h.get("If-Unmodified-Since");
  if (!v || v->empty() || isZeroTime(mod)) return Cond::None;
  auto t = parseHttpDate(*v);
  if (!t) return Cond::None;
  // Both sides are cut to whole seconds, since an HTTP date has no fraction: a file changed at
  // 10.9 s is announced as 10 and must still count as unmodified since 10.
  return unixSeconds(*mod) <= unixSeconds(*t) ? Cond::True : Cond::False;
}

Cond checkIfModifiedSince(std::string_view method, const Headers& h,
                          const std::optional<sc::system_clock::time_point>& mod) {
  if (method != "GET" && method != "HEAD") return Cond::None;
  auto v = h.get("If-Modified-Since");
  if (!v || v->empty() || isZeroTime(mod)) return Cond::None;
  auto t = parseHttpDate(*v);
  if (!t) return Cond::None;
  return unixSeconds(*mod) <= unixSeconds(*t) ? Cond::False : Cond::True;
}

Cond checkIfRange(std::string_view method, const Headers& h, const std::optional<sc::system_clock::time_point>& mod,
                  std::string_view etag) {
  if (method != "GET" && method != "HEAD") return Cond::None;
  auto v = h.get("If-Range");
  if (!v || v->empty()) return Cond::None;
  std::string_view rest;
  // A date begins with neither a quote nor W/, so the tag form can be tried first, and an empty
  // result leads on to the date form.
  auto tag = scanETag(*v, rest);
  if (!tag.empty()) return strongMatch(tag, etag) ? Cond::True : Cond::False;
  if (isZeroTime(mod)) return Cond::False;
  auto t = parseHttpDate(*v);
  if (!t) return Cond::False;
  // The times must be equal, not merely in order, since the client joins the range to bytes it
  // already has of that one state of the file. False only drops the range, and the whole file goes
  // out.
  return unixSeconds(*t) == unixSeconds(*mod) ? Cond::True : Cond::False;
}

// Civil date <-> days since 1970-01-01 (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts a leap day at the very end; January and February
  // therefore belong to the year before.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Days since 1 March. For 1970-01-01 y is now 1969, so era is 4, yoe 369, doy 306 and doe
  // 135080; 4 * 146097 + 135080 - 719468 gives day 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leapYear(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, as it indexes the table; makeTime checks the month before it calls this.
unsigned daysIn(unsigned m, std::int64_t y) {
  static constexpr unsigned kLen[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leapYear(y) ? 29 : kLen[m - 1];
}

// A cursor over a date text that matches one layout piece at a time.
struct DateScanner {
  std::string_view s;
  // Once false it stays false and later matches consume nothing, so a caller can run several
  // pieces and test it at the end.
  bool ok = true;

  void lit(std::string_view l) {
    if (ok && s.starts_with(l)) s.remove_prefix(l.size());
    else ok = false;
  }
  template <std::size_t N>
  int name(const std::array<std::string_view, N>& names) {
    if (!ok) return -1;
    for (std::size_t i = 0; i < N; ++i)
      if (s.starts_with(names[i])) {
        s.remove_prefix(names[i].size());
        return static_cast<int>(i);
      }
    ok = false;
    return -1;
  }
  // Exactly `n` digits, or 1 to `n` digits when !fixed.
  int num(std::size_t n, bool fixed) {
    if (!ok) return -1;
    std::size_t i = 0;
    int v = 0;
    while (i < n && i < s.size() && s[i] >= '0' && s[i] <= '9') v = v * 10 + (s[i++] - '0');
    if (i == 0 || (fixed && i != n)) {
      ok = false;
      return -1;
    }
    s.remove_prefix(i);
    return v;
  }
};

std::optional<sc::system_clock::time_point> makeTime(std::int64_t year, int month, int day, int h, int m, int sec) {
  if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > daysIn(static_cast<unsigned>(month), year))
    return std::nullopt;
  if (h > 23 || m > 59 || sec > 59) return std::nullopt;
  std::int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // The clock counts nanoseconds in 64 bits (years 1678 to 2262): dates
  // beyond that stand for the clock's first or last whole second.
  std::int64_t secs = days * 86400 + h * 3600 + m * 60 + sec;
  // Both bounds are rounded inwards, so that they convert back to the clock's own unit without
  // overflow.
  constexpr auto kFirst = sc::ceil<sc::seconds>(sc::system_clock::time_point::min());
  constexpr auto kLast = sc::floor<sc::seconds>(sc::system_clock::time_point::max());
  if (secs < kFirst.time_since_epoch().count()) return kFirst;
  if (secs > kLast.time_since_epoch().count()) return kLast;
  return sc::system_clock::time_point(sc::seconds(secs));
}

// The header names the last byte, not a count: start 0 and length 500 of 1000 bytes give "bytes
// 0-499/1000". The length must be at least 1.
std::string contentRange(const ByteRange& r, std::int64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

std::string randomBoundary() {
  unsigned char raw[30];
  if (getentropy(raw, sizeof raw) != 0) {
    // getentropy only fails for sizes above 256 bytes; keep a usable value regardless.
    for (std::size_t i = 0; i < sizeof raw; ++i) raw[i] = static_cast<unsigned char>(i * 37 + 11);
  }
  return hex::encode(raw, sizeof raw);
}

// The body is this text, whatever coding the file it stands for was in.
void plainError(Response& res, int status, std::string_view message) {
  res.status = status;
  res.headers.set("Content-Type", "text/plain; charset=utf-8");
  res.headers.set("X-Content-Type-Options", "nosniff");
  res.headers.erase("Content-Length");
  res.headers.erase("Content-Encoding");
  res.body = std::string(message) + "\n";
  // Any segments left here would be sent in place of body.
  res.segments.clear();
  res.file.reset();
}

}  // namespace

PreconditionResult checkPreconditions(std::string_view method, const Headers& headers,
                                      std::optional<sc::system_clock::time_point> modTime, std::string_view etag) {
  PreconditionResult r;
  // If-Match decides alone when present, and If-Unmodified-Since is consulted only without it. In
  // the same way a present If-None-Match silences If-Modified-Since below.
  Cond c = checkIfMatch(headers, etag);
  if (c == Cond::None) c = checkIfUnmodifiedSince(headers, modTime);
  if (c == Cond::False) {
    r.outcome = Precondition::Failed;
    return r;
  }
  switch (checkIfNoneMatch(headers, etag)) {
    case Cond::False:
      // For a method other than GET and HEAD a matching tag is a failed condition, answered with
      // 412 rather than 304.
      r.outcome = (method == "GET" || method == "HEAD") ? Precondition::NotModified : Precondition::Failed;
      return r;
    case Cond::None:
      if (checkIfModifiedSince(method, headers, modTime) == Cond::False) {
        r.outcome = Precondition::NotModified;
        return r;
      }
      break;
    case Cond::True:
      break;
  }
  auto range = headers.get("Range");
  r.useRange = range && !range->empty() && checkIfRange(method, headers, modTime, etag) != Cond::False;
  return r;
}

// Walks the comma-separated list and gives each range as a start and a length within the file. A
// malformed element rejects the whole header and empties `out`, whereas one that starts past the
// end is only skipped. For 1000 bytes, "bytes=0-499,-200" gives (0, 500) and (800, 200).
RangeResult parseRange(std::string_view header, std::int64_t size, std::vector<ByteRange>& out) {
  out.clear();
  if (header.empty()) return RangeResult::None;
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return RangeResult::Invalid;
  bool noOverlap = false;
  std::size_t asked = 0;
  std::string_view rest = header.substr(kPrefix.size());
  while (true) {
    std::size_t comma = rest.find(',');
    std::string_view ra = trimBlanks(rest.substr(0, comma), kOwsAndLineEnds);
    if (!ra.empty()) {
      if (++asked > kMaxRanges) {
        out.clear();
        return RangeResult::TooMany;
      }
      std::size_t dash = ra.find('-');
      if (dash == std::string_view::npos) {
        out.clear();
        return RangeResult::Invalid;
      }
      std::string_view startText = trimBlanks(ra.substr(0, dash), kOwsAndLineEnds);
      std::string_view endText = trimBlanks(ra.substr(dash + 1), kOwsAndLineEnds);
      ByteRange r;
      bool add = true;
      if (startText.empty()) {
        // "-N": the last N bytes.
        auto n = parseDecimal(endText);
        if (!n) {
          out.clear();
          return RangeResult::Invalid;
        }
        // A suffix longer than the file selects all of it: "-5000" of 1000 bytes becomes start 0,
        // length 1000.
        std::int64_t len = std::min(*n, size);
        if (len == 0) {
          noOverlap = true;  // a zero-length suffix selects nothing
          add = false;
        } else {
          r.start = size - len;
          r.length = len;
        }
      } else {
        auto start = parseDecimal(startText);
        if (!start) {
          out.clear();
          return RangeResult::Invalid;
        }
        if (*start >= size) {
          noOverlap = true;
          add = false;
        } else {
          r.start = *start;
          if (endText.empty()) {
            r.length = size - r.start;
          } else {
            auto end = parseDecimal(endText);
            if (!end || *start > *end) {
              out.clear();
              return RangeResult::Invalid;
            }
            // The end is inclusive and may lie beyond the file: "950-2000" of 1000 bytes ends at
            // 999 and has length 50.
            std::int64_t e = std::min(*end, size - 1);
            r.length = e - r.start + 1;
          }
        }
      }
      if (add) out.push_back(r);
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  // Unsatisfiable needs a list without one usable range; a list of nothing but commas counts as no
  // Range at all.
  if (out.empty()) return noOverlap ? RangeResult::Unsatisfiable : RangeResult::None;
  return RangeResult::Ok;
}

// `content` is taken by value and its descriptor passes to the response only in the last step, so
// on an early return it is closed together with the parameter.
void serveContent(const Request& req, Response& res, std::string_view contentType, FileContent content) {
  if (!isZeroTime(content.modTime)) res.headers.set("Last-Modified", formatHttpDate(*content.modTime));

  auto etag = res.headers.get("ETag").value_or(std::string_view{});
  std::string etagCopy(etag);
  PreconditionResult pre = checkPreconditions(req.method, req.headers, content.modTime, etagCopy);
  if (pre.outcome == Precondition::NotModified) {
    // A 304 has no body, so the fields that describe one go; ETag and Last-Modified stay for the
    // client's stored copy.
    res.headers.erase("Content-Type");
    res.headers.erase("Content-Length");
    res.headers.erase("Content-Encoding");
    res.status = 304;
    return;
  }
  if (pre.outcome == Precondition::Failed) {
    res.status = 412;
    res.headers.erase("Content-Encoding");  // no body of the file's goes out
    return;
  }

  if (!contentType.empty()) res.headers.set("Content-Type", contentType);
  const std::int64_t size = content.size;
  std::vector<ByteRange> ranges;
  if (pre.useRange) {
    switch (parseRange(req.headers.get("Range").value_or(""), size, ranges)) {
      case RangeResult::Ok:
      case RangeResult::None:
      case RangeResult::TooMany:
        break;
      case RangeResult::Unsatisfiable:
        if (size == 0) {
          // Some clients send a Range with every request; an empty file is simply sent.
          ranges.clear();
          break;
        }
        res.headers.set("Content-Range", "bytes */" + std::to_string(size));
        plainError(res, 416, "invalid range: failed to overlap");
        return;
      case RangeResult::Invalid:
        plainError(res, 416, "invalid range");
        return;
    }
    std::int64_t sum = 0;
    // Overlapping ranges can add up to more than the file: "0-999,0-999" of 1000 bytes makes 2000.
    // With the list cleared, the code below sends a plain 200.
    for (const auto& r : ranges) sum += r.length;
    if (sum > size) ranges.clear();  // more than the whole file: send it once instead
  }

  const bool onDisk = static_cast<bool>(content.fd);
  auto piece = [&](std::int64_t offset, std::int64_t length) {
    BodySegment s;
    if (onDisk) {
      s.fromFile = true;
      s.offset = offset;
      s.length = length;
    } else {
      // The view points at the caller's bytes, not into `content`, so it outlives this function
      // for as long as those bytes do.
      s.view = content.bytes.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
    }
    return s;
  };
  auto text = [](std::string t) {
    BodySegment s;
    s.bytes = std::move(t);
    return s;
  };

  res.segments.clear();
  res.body.clear();
  res.status = 200;
  if (ranges.size() == 1) {
    res.status = 206;
    res.headers.set("Content-Range", contentRange(ranges[0], size));
    res.segments.push_back(piece(ranges[0].start, ranges[0].length));
  } else if (ranges.size() > 1) {
    res.status = 206;
    std::string boundary = randomBoundary();
    // Replaces the file's own type, which goes into the head of each part instead.
    res.headers.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      // The line break before a delimiter belongs to the delimiter, not to the bytes of the part
      // before it; the first delimiter follows no part.
      std::string head = i == 0 ? "--" : "\r\n--";
      head += boundary;
      head += "\r\nContent-Range: " + contentRange(ranges[i], size) + "\r\n";
      if (!contentType.empty()) {
        head += "Content-Type: ";
        head += contentType;
        head += "\r\n";
      }
      head += "\r\n";
      res.segments.push_back(text(std::move(head)));
      res.segments.push_back(piece(ranges[i].start, ranges[i].length));
    }
    res.segments.push_back(text("\r\n--" + boundary + "--\r\n"));
  } else if (size > 0) {
    res.segments.push_back(piece(0, size));
  }
  res.headers.set("Accept-Ranges", "bytes");
  if (onDisk) res.file = std::move(content.fd);
}

std::string formatHttpDate(sc::system_clock::time_point t) {
  std::int64_t secs = unixSeconds(t);
  // Rounds down rather than towards zero, so that rem is never negative: second -1 is day -1 with
  // rem 86399, which is 23:59:59 on 1969-12-31.
  std::int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  std::int64_t rem = secs - days * 86400;
  // Civil from days.
  std::int64_t z = days + 719468;
  // The reverse of daysFromCivil, with years again starting in March. Day 0 gives era 4, doe
  // 135080, yoe 369 and doy 306, hence mp 10 and 1 January; y is 1969 until the step for m <= 2
  // makes it 1970.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
  // 11 is Thursday's index 4 plus 7, which keeps the sum positive before 1970: day -1 gives 10 % 7
  // = 3, a Wednesday.
  int weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday

  char buf[64];
  if (y < 0 || y > 9999) {
    int n = std::snprintf(buf, sizeof buf, "%s, %02u %s %04lld %02d:%02d:%02d GMT", kDays[weekday].data(), d,
                          kMonths[m - 1].data(), static_cast<long long>(y), static_cast<int>(rem / 3600),
                          static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
    return std::string(buf, static_cast<std::size_t>(n));
  }
  // Every file answer carries a Last-Modified: the digits are written by
  // hand rather than through printf's format parsing.
  auto two = [](char* p, unsigned v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
  };
  std::string out;
  out.reserve(29);
  out += kDays[weekday];
  out += ", ";
  two(buf, d);
  out.append(buf, 2);
  out += ' ';
  out += kMonths[m - 1];
  out += ' ';
  const auto year = static_cast<unsigned>(y);
  two(buf, year / 100);
  two(buf + 2, year % 100);
  buf[4] = ' ';
  const auto r = static_cast<unsigned>(rem);
  two(buf + 5, r / 3600);
  buf[7] = ':';
  two(buf + 8, r / 60 % 60);
  buf[10] = ':';
  two(buf + 11, r % 60);
  out.append(buf, 13);
  out += " GMT";
  return out;
}

namespace {

// The three forms a date may take in a request, as layouts: %a a day's
// short name, %A its long one, %b a month's, %d two digits of the day, %e
// the day in one or two digits after an optional blank, %H one or two of
// the hour, %M and %S two of the minute and second, %Y four of the year, %y
// two (69 and later in the 1900s); any other character stands for itself.
constexpr std::array<std::string_view, 3> kDateLayouts = {
    "%a, %d %b %Y %H:%M:%S GMT",  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    "%a %b %e %H:%M:%S %Y",       // asctime: "Sun Nov  6 08:49:37 1994"
};

// Walks the layout and lets the scanner consume the matching text. The day's name must be a known
// one but is not compared with the date, and text left over at the end refuses the whole.
std::optional<sc::system_clock::time_point> scanDate(std::string_view s, std::string_view layout) {
  DateScanner p{s};
  int year = 0, mon = 0, day = 0, h = 0, m = 0, sec = 0;
  for (std::size_t i = 0; i < layout.size() && p.ok; ++i) {
    if (layout[i] != '%' || i + 1 == layout.size()) {
      p.lit(layout.substr(i, 1));
      continue;
    }
    switch (layout[++i]) {
      case 'a': p.name(kDays); break;
      case 'A': p.name(kLongDays); break;
      case 'b': mon = p.name(kMonths) + 1; break;
      case 'd': day = p.num(2, true); break;
      case 'e':
        // asctime pads a one-digit day with a second blank; the first one was already matched as a
        // literal of the layout.
        if (p.s.starts_with(' ')) p.s.remove_prefix(1);
        day = p.num(2, false);
        break;
      case 'H': h = p.num(2, false); break;
      case 'M': m = p.num(2, true); break;
      case 'S': sec = p.num(2, true); break;
      case 'Y': year = p.num(4, true); break;
      case 'y': {
        const int yy = p.num(2, true);
        year = yy >= 69 ? 1900 + yy : 2000 + yy;
        break;
      }
      default: p.ok = false;
    }
  }
  if (!p.ok || !p.s.empty()) return std::nullopt;
  return makeTime(year, mon, day, h, m, sec);
}

}  // namespace

// No text fits two layouts: after the day's short name the first wants a comma and the third a
// blank, while the second needs the long name. An impossible date such as 30 February fails in
// makeTime and ends as nullopt.
std::optional<sc::system_clock::time_point> parseHttpDate(std::string_view s) {
  for (std::string_view layout : kDateLayouts)
    if (auto t = scanDate(s, layout)) return t;
  return std::nullopt;
}

}  // namespace http
