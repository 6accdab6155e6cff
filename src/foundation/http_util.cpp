#include "foundation/http_util.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <optional>
#include <vector>

#include <boost/json/error.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>

#include "platform/text/utf8.h"

namespace foundation {

void writeJSON(http::Response& res, int status, std::string_view json) {
  res.headers.set("Content-Type", "application/json; charset=utf-8");
  res.status = status;
  res.segments.clear();
  res.body.assign(json);
  res.body += '\n';
}

void writeJSON(http::Response& res, int status, const text::JsonWriter& w) { writeJSON(res, status, w.str()); }

void writeErr(http::Response& res, int status, std::string_view message) {
  text::JsonWriter w;
  w.beginObject().key("error").string(message).endObject();
  writeJSON(res, status, w);
}

void writeOK(http::Response& res, int status) { writeJSON(res, status, std::string_view(R"({"ok":"true"})")); }

void writePlainError(http::Response& res, int status, std::string_view message) {
  res.status = status;
  res.headers.erase("Content-Length");
  res.headers.set("Content-Type", "text/plain; charset=utf-8");
  res.headers.set("X-Content-Type-Options", "nosniff");
  res.segments.clear();
  res.body.assign(message);
  res.body += '\n';
}

void writeRedirect(http::Response& res, int status, std::string_view location) {
  res.status = status;
  res.headers.set("Location", location);
  res.segments.clear();
  res.body.clear();
}

namespace {

constexpr std::uint64_t kMaxJsonBody = 1048576;
constexpr std::size_t kReadChunk = 16384;

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string kindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string: return "string";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
    case boost::json::kind::null: return "null";
    case boost::json::kind::double_: {
      char buf[32];
      const auto r = std::to_chars(buf, buf + sizeof buf, v.get_double());
      return "number " + std::string(buf, r.ptr);
    }
    default: return "number " + boost::json::serialize(v);
  }
}

std::string describeChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  char buf[16];
  if (c == '\'') return "'\\''";
  if (u >= 0x20 && u < 0x7F) {
    std::snprintf(buf, sizeof buf, "'%c'", c);
  } else {
    std::snprintf(buf, sizeof buf, "'\\x%02x'", u);
  }
  return buf;
}

boost::json::parse_options parseOptions() {
  boost::json::parse_options opts;
  opts.max_depth = 10000;
  opts.allow_invalid_utf8 = true;  // strings are cleaned when stored
  return opts;
}

// The description of a parse error at or near `reported` in `seen` (the
// body so far). The parser's fast paths, taken when a buffer holds enough
// bytes, report some errors a few bytes before or after the byte at fault
// (1.81: literals, \u escapes), so the text would depend on how the body was
// cut into reads. Replaying the last stretch one byte at a time names the
// byte at fault; everything before that stretch is a valid prefix.
std::string describeError(std::string_view seen, std::size_t reported, boost::system::error_code ec) {
  constexpr std::size_t kReplay = 64;
  const std::size_t from = reported > kReplay ? reported - kReplay : 0;
  boost::json::stream_parser again({}, parseOptions());
  boost::system::error_code rec;
  if (from > 0) again.write_some(seen.data(), from, rec);
  for (std::size_t i = from; !rec && i < seen.size() && !again.done(); ++i) {
    again.write_some(seen.data() + i, 1, rec);
    if (rec) {
      reported = i;
      ec = rec;
    }
  }
  if (reported < seen.size()) return "invalid character " + describeChar(seen[reported]) + ": " + ec.message();
  return ec.message();
}

const JsonField* fieldFor(std::span<const JsonField> fields, std::string_view key) {
  for (const auto& f : fields) {
    if (f.name == key) return &f;
  }
  for (const auto& f : fields) {
    if (http::iequals(f.name, key)) return &f;
  }
  return nullptr;
}

// Stores one member; the error names the JSON type that did not fit.
std::optional<std::string> store(const JsonField& f, const boost::json::value& v) {
  if (auto* o = std::get_if<std::optional<std::int64_t>*>(&f.target)) {
    if (v.is_null()) {
      (*o)->reset();
      return std::nullopt;
    }
    if (v.is_int64()) {
      **o = v.get_int64();
      return std::nullopt;
    }
    return "json: cannot unmarshal " + kindName(v) + " into field " + std::string(f.name) + " of type int64";
  }
  if (v.is_null()) return std::nullopt;  // leaves the field as it was
  const char* want = nullptr;
  if (auto* s = std::get_if<std::string*>(&f.target)) {
    if (v.is_string()) {
      const std::string_view str(v.get_string().data(), v.get_string().size());
      // "\u0000": no text the service keeps or checks (the database's, bcrypt's) can hold it.
      if (str.find('\0') != std::string_view::npos)
        return "json: cannot unmarshal string with a NUL character into field " + std::string(f.name) +
               " of type string";
      **s = text::utf8::sanitize(str);
      return std::nullopt;
    }
    want = "string";
  } else if (auto* b = std::get_if<bool*>(&f.target)) {
    if (v.is_bool()) {
      **b = v.get_bool();
      return std::nullopt;
    }
    want = "bool";
  } else if (auto* ob = std::get_if<std::optional<bool>*>(&f.target)) {
    if (v.is_bool()) {
      **ob = v.get_bool();
      return std::nullopt;
    }
    want = "bool";
  } else if (auto* i = std::get_if<std::int64_t*>(&f.target)) {
    if (v.is_int64()) {
      **i = v.get_int64();
      return std::nullopt;
    }
    want = "int64";
  }
  return "json: cannot unmarshal " + kindName(v) + " into field " + std::string(f.name) + " of type " + want;
}

std::optional<std::string> fill(const boost::json::value& v, std::span<const JsonField> fields) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_object()) return "json: cannot unmarshal " + kindName(v) + " into value of type object";
  // Members in their order, so the last key that matches a field wins.
  for (const auto& member : v.get_object()) {
    const std::string_view key(member.key().data(), member.key().size());
    if (const JsonField* f = fieldFor(fields, key)) {
      if (auto err = store(*f, member.value())) return err;
    }
  }
  return std::nullopt;
}

// Reads the first JSON value of the body; the error is the reader's description.
http::asio::awaitable<std::expected<boost::json::value, std::string>> readValue(http::Request& req) {
  boost::json::stream_parser parser({}, parseOptions());
  bool sawValue = false;  // a byte other than white space arrived
  if (req.body == nullptr) co_return std::unexpected(std::string("EOF"));
  std::vector<char> buf(kReadChunk);
  std::string seen;  // the body so far (at most the limit), to describe an error
  for (;;) {
    auto got = co_await req.body->read(buf.data(), buf.size());
    if (!got) {
      if (got.error().kind == http::BodyErrorKind::TooLarge) {
        co_return std::unexpected(std::string("http: request body too large"));
      }
      co_return std::unexpected(got.error().message.empty() ? std::string("unexpected EOF") : got.error().message);
    }
    const std::size_t n = *got;
    if (n == 0) {
      boost::system::error_code ec;
      parser.finish(ec);
      if (ec) co_return std::unexpected(std::string(sawValue ? "unexpected EOF" : "EOF"));
      co_return parser.release();
    }
    seen.append(buf.data(), n);
    boost::system::error_code ec;
    const std::size_t used = parser.write_some(buf.data(), n, ec);
    for (std::size_t k = 0; k < used && !sawValue; ++k) sawValue = !isJsonSpace(buf[k]);
    if (ec) co_return std::unexpected(describeError(seen, seen.size() - n + used, ec));
    if (parser.done()) co_return parser.release();
  }
}

}  // namespace

std::expected<boost::json::value, std::string> parseJSON(std::string_view text) {
  boost::json::stream_parser parser({}, parseOptions());
  boost::system::error_code ec;
  const std::size_t used = parser.write_some(text.data(), text.size(), ec);
  if (ec) return std::unexpected(describeError(text, used, ec));
  if (!parser.done()) {
    parser.finish(ec);
    if (ec) {
      const bool sawValue = std::any_of(text.begin(), text.end(), [](char c) { return !isJsonSpace(c); });
      return std::unexpected(std::string(sawValue ? "unexpected EOF" : "EOF"));
    }
  }
  return parser.release();
}

http::asio::awaitable<bool> decodeJSON(http::Request& req, http::Response& res, std::span<const JsonField> fields) {
  if (req.body != nullptr) req.body->setLimit(kMaxJsonBody);
  auto value = co_await readValue(req);
  if (!value) {
    writeErr(res, 400, "invalid JSON body: " + value.error());
    co_return false;
  }
  if (auto err = fill(*value, fields)) {
    writeErr(res, 400, "invalid JSON body: " + *err);
    co_return false;
  }
  co_return true;
}

}  // namespace foundation
