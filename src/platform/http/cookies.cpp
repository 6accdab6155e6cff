/*
 * Finds cookies by name in a request's Cookie headers and builds the text of a Set-Cookie header.
 * Lookups go through one scanner that splits a header at semicolons and hands acceptable values to
 * a callback, whose answer decides whether the scan goes on. Reading and writing share the same
 * byte rules but apply them differently: a cookie whose value breaks them is skipped when read,
 * while on writing only the offending bytes are dropped.
 */
#include "platform/http/cookies.h"

#include "platform/http/file_responder.h"
#include "platform/http/trim.h"

namespace http {

namespace {

// Takes an unsigned char so that bytes from 0x80 up fail the upper bound instead of turning
// negative.
bool isTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':': case '\\':
    case '"': case '/': case '[': case ']': case '?': case '=': case '{': case '}':
      return false;
    default:
      return true;
  }
}

bool validName(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n)
    if (!isTokenChar(c)) return false;
  return true;
}

// Space and comma pass, which is why formatSetCookie puts quotes around values that hold them.
bool validValueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

// The cookie value with surrounding quotes removed; nothing when it holds
// characters a cookie value may not.
std::optional<std::string_view> parseValue(std::string_view v) {
  // The size check keeps a lone quote from serving as both ends; it stays and fails the byte check
  // below.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  for (unsigned char c : v)
    if (!validValueByte(c)) return std::nullopt;
  return v;
}

// Calls `found` with the value of each cookie named `name` in one Cookie
// header, in order, until it returns false; false when stopped.
template <class Found>
bool eachCookieValue(std::string_view header, std::string_view name, Found&& found) {
  std::string_view rest = header;
  while (!rest.empty()) {
    std::size_t semi = rest.find(';');
    std::string_view part = trimBlanks(rest.substr(0, semi), kOws);
    rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
    if (part.empty()) continue;
    std::size_t eq = part.find('=');
    std::string_view key = trimBlanks(part.substr(0, eq), kOws);
    // Names compare case-sensitively, and an empty or malformed `name` matches nothing.
    if (key != name || !validName(key)) continue;
    // Only the first '=' splits, so "a=b=c" gives the value "b=c"; a part without '=' is a name
    // with an empty value.
    std::string_view raw = eq == std::string_view::npos ? std::string_view{} : trimBlanks(part.substr(eq + 1), kOws);
    // A value that can't be parsed doesn't end the scan, so a later cookie of the same name can
    // still be found.
    if (auto v = parseValue(raw); v && !found(*v)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> cookieValue(std::string_view header, std::string_view name) {
  std::optional<std::string> first;
  eachCookieValue(header, name, [&first](std::string_view v) {
    first = std::string(v);
    return false;
  });
  return first;
}

std::optional<std::string> cookieValue(const Request& req, std::string_view name) {
  for (const auto& [k, v] : req.headers.fields()) {
    if (!iequals(k, "Cookie")) continue;
    // A header that holds no usable value for the name falls through to the next one.
    if (auto c = cookieValue(v, name)) return c;
  }
  return std::nullopt;
}

std::vector<std::string> cookieValues(const Request& req, std::string_view name) {
  std::vector<std::string> values;
  for (const auto& [k, v] : req.headers.fields()) {
    if (!iequals(k, "Cookie")) continue;
    eachCookieValue(v, name, [&values](std::string_view c) {
      values.emplace_back(c);
      return true;
    });
  }
  return values;
}

std::string formatSetCookie(const SetCookie& c) {
  std::string out;
  // Bytes that would break the header are dropped, as browsers expect.
  for (char ch : c.name)
    if (isTokenChar(static_cast<unsigned char>(ch))) out += ch;
  out += '=';
  std::string value;
  for (char ch : c.value)
    if (validValueByte(static_cast<unsigned char>(ch))) value += ch;
  // No escaping is needed inside the quotes, since quotes and backslashes were dropped above;
  // parseValue strips the pair again.
  if (value.find_first_of(" ,") != std::string::npos) out += '"' + value + '"';
  else out += value;
  if (!c.path.empty()) {
    out += "; Path=";
    for (char ch : c.path)
      if (static_cast<unsigned char>(ch) >= 0x20 && static_cast<unsigned char>(ch) < 0x7f && ch != ';') out += ch;
  }
  if (!c.domain.empty()) {
    out += "; Domain=";
    for (char ch : c.domain)
      if (static_cast<unsigned char>(ch) > 0x20 && static_cast<unsigned char>(ch) < 0x7f && ch != ';') out += ch;
  }
  if (c.expires) {
    out += "; Expires=";
    out += formatHttpDate(*c.expires);
  }
  if (c.maxAge) {
    out += "; Max-Age=";
    // A negative age is written as 0.
    out += std::to_string(*c.maxAge > 0 ? *c.maxAge : 0);
  }
  if (c.httpOnly) out += "; HttpOnly";
  if (c.secure) out += "; Secure";
  if (!c.sameSite.empty()) {
    out += "; SameSite=";
    out += c.sameSite;
  }
  return out;
}

}  // namespace http
