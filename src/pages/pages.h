// The server-rendered pages: templates prepared once at start from the files
// built into the executable, and rendering of one page with its data.
//
// Page data is a small tree of values by key. How a value reaches the
// templates (web/templates/*.html, ctemplate syntax):
//   text, integer    {{Key}}
//   time             {{Key}} as RFC 3339 text in the server's local zone;
//                    {{Key:x-ts}} gives "2024-05-01 14:00"
//   integer bytes    {{Key:x-humanBytes}} gives "1.5 KB"
//   bool             {{#Key}}..{{/Key}} when true, {{#NotKey}}..{{/NotKey}} when false
//   list of records  {{#Key}}..{{/Key}} once per record (its keys visible inside),
//                    {{#NoKey}}..{{/NoKey}} when the list is empty
// Every template file starts with {{%AUTOESCAPE context="HTML"}}, so every
// value is escaped for the place where it lands.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/http/message.h"

namespace accounts { struct User; }

namespace pages {

struct Data;
using List = std::vector<Data>;
using Time = std::chrono::system_clock::time_point;
using Value = std::variant<std::string, std::int64_t, bool, Time, List>;

struct Data {
  std::map<std::string, Value, std::less<>> values;

  Data& set(std::string key, Value v) {
    values.insert_or_assign(std::move(key), std::move(v));
    return *this;
  }
};

// The page files, in the order they are prepared.
inline constexpr std::string_view kPageNames[] = {"login.html", "signup.html", "dashboard.html", "artifact.html",
                                                  "admin.html", "tokens.html", "account.html"};

// Parses the layout and every page file from the built-in web folder and
// registers the formatting modifiers. Run once at start, before serving;
// later calls return the first outcome. The error names the file that failed.
std::expected<void, std::string> prepareTemplates();

// Renders the page into memory and sets it as the body with
// "text/html; charset=utf-8" and status 200. When rendering fails, logs
// "render <page>: <reason>" and answers the plain-text 500 instead.
void renderPage(http::Response& res, std::string_view page, const Data& data);

// The user as page data: ID, Username, IsAdmin.
Data userData(const accounts::User& u);

// "2024-05-01 14:00" from RFC 3339 text, in the zone the text carries;
// other text is returned as it is. The "x-ts" modifier.
std::string formatTs(std::string_view rfc3339);

}  // namespace pages
