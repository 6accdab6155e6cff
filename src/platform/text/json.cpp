/*
 * Builds compact JSON by appending to one string, and formats times for it. JsonWriter keeps one
 * flag, needComma_: a finished value or a closed container sets it, an opening bracket or a key
 * clears it, and separate() reads it before the next item. Keys, strings and times all end up in
 * appendJsonString. Nesting is not checked, so callers must balance begin and end calls and write
 * a key before each value of an object.
 */
#include "platform/text/json.h"

#include <cstdio>
#include <ctime>

#include "platform/text/hex.h"
#include "platform/text/utf8.h"

namespace text {

void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        // Kept out of raw form so the text is safe inside HTML.
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            hex::append(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const std::size_t len = utf8::sequenceLength(s, i);
    if (len == 0) {
      // Each byte that starts no valid sequence stands for one replacement character.
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript source.
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

std::string formatRFC3339(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // The database keeps microseconds; so do we.
  const auto us = floor<microseconds>(t).time_since_epoch().count();
  std::int64_t secs = us / 1'000'000;
  std::int64_t frac = us % 1'000'000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder: -1
  // microsecond gives secs 0 and frac -1, which becomes second -1 with frac 999999.
  if (frac < 0) {
    frac += 1'000'000;
    --secs;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);

  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<std::size_t>(n));
  if (frac != 0) {
    // The padding keeps leading zeros and the loop cuts trailing ones: 120000 gives ".12" and 5
    // gives ".000005". As frac is not zero, the loop stops before it reaches the point.
    n = std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(frac));
    std::string_view digits(buf, static_cast<std::size_t>(n));
    while (digits.back() == '0') digits.remove_suffix(1);
    out += digits;
  }
  const long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
  } else {
    // The sign is taken off before dividing, so both parts print without one: -12600 seconds gives
    // 210 minutes, then "-03:30".
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

void JsonWriter::separate() {
  if (needComma_) out_ += ',';
}

JsonWriter& JsonWriter::beginObject() {
  separate();
  out_ += '{';
  needComma_ = false;
  return *this;
}

// No separate() here, so no comma lands before the brace. Even an empty object counts as a
// finished value for whatever encloses it.
JsonWriter& JsonWriter::endObject() {
  out_ += '}';
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  separate();
  out_ += '[';
  needComma_ = false;
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  out_ += ']';
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
  separate();
  appendJsonString(out_, k);
  out_ += ':';
  needComma_ = false;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view s) {
  separate();
  appendJsonString(out_, s);
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::integer(std::int64_t v) {
  separate();
  out_ += std::to_string(v);
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::boolean(bool v) {
  separate();
  out_ += v ? "true" : "false";
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::null() {
  separate();
  out_ += "null";
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::time(std::chrono::system_clock::time_point t) {
  return string(formatRFC3339(t));
}

JsonWriter& JsonWriter::optTime(const std::optional<std::chrono::system_clock::time_point>& t) {
  return t ? time(*t) : null();
}

// The text is neither checked nor escaped. It must be one complete value: an empty string would
// still set the flag and leave a stray comma.
JsonWriter& JsonWriter::raw(std::string_view json) {
  separate();
  out_ += json;
  needComma_ = true;
  return *this;
}

}  // namespace text
