// Our JSON writer (compact; escapes <, >, &, U+2028/9 and invalid UTF-8) and
// time formatting for JSON values.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace text {

// Streaming writer: commas and colons are placed automatically.
//   JsonWriter w; w.beginObject(); w.key("ok"); w.string("true"); w.endObject();
class JsonWriter {
 public:
  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view k);
  JsonWriter& string(std::string_view s);
  JsonWriter& integer(std::int64_t v);
  JsonWriter& boolean(bool v);
  JsonWriter& null();
  JsonWriter& time(std::chrono::system_clock::time_point t);  // RFC 3339, local offset
  JsonWriter& optTime(const std::optional<std::chrono::system_clock::time_point>& t);
  // Inserts already-encoded JSON as one value.
  JsonWriter& raw(std::string_view json);
  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();
  std::string out_;
  bool needComma_ = false;
};

// Appends `s` as a JSON string literal with our escaping rules.
void appendJsonString(std::string& out, std::string_view s);
// RFC 3339 with the fraction trimmed and the process's local offset ("Z" for zero).
std::string formatRFC3339(std::chrono::system_clock::time_point t);

}  // namespace text
