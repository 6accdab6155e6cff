// JSON answers and JSON request bodies for the API handlers, and the
// plain-text error used by pages, the health check and artifact hosts.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "platform/http/message.h"
#include "platform/text/json.h"

namespace boost::json {
class value;
}

namespace foundation {

// Sets Content-Type to "application/json; charset=utf-8", the status, and the
// body to `json` followed by a line feed.
void writeJSON(http::Response& res, int status, std::string_view json);
void writeJSON(http::Response& res, int status, const text::JsonWriter& w);
// {"error": message}
void writeErr(http::Response& res, int status, std::string_view message);
// {"ok":"true"}
void writeOK(http::Response& res, int status = 200);
// Status, "text/plain; charset=utf-8", nosniff, body = message + "\n".
void writePlainError(http::Response& res, int status, std::string_view message);
// 303/301 etc. with Location.
void writeRedirect(http::Response& res, int status, std::string_view location);

// One member of the record that decodeJSON fills; keys match case-insensitively.
// JSON null leaves a field as it was, except an optional integer, which it
// empties (so absent and null read the same). An optional bool is set only
// by a member that is there (for changes of some fields of a record).
struct JsonField {
  std::string_view name;
  std::variant<std::string*, bool*, std::int64_t*, std::optional<std::int64_t>*, std::optional<bool>*> target;
};

// Reads one JSON value (body limited to 1 MiB) into the fields. Returns false
// after answering 400 "invalid JSON body: ..." itself.
http::asio::awaitable<bool> decodeJSON(http::Request& req, http::Response& res, std::span<const JsonField> fields);

// The first JSON value of `text`, read by decodeJSON's rules (what follows it
// is not examined); the error is the text decodeJSON answers after
// "invalid JSON body: ". For JSON that arrives in a text field.
std::expected<boost::json::value, std::string> parseJSON(std::string_view text);

}  // namespace foundation
