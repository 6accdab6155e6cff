// Cookie header parsing and Set-Cookie serialisation.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/message.h"

namespace http {

// Value of the first cookie named `name` across the request's Cookie headers.
std::optional<std::string> cookieValue(const Request& req, std::string_view name);
std::optional<std::string> cookieValue(std::string_view cookieHeader, std::string_view name);
// Values of every cookie named `name`, in the order sent, across the
// request's Cookie headers (browsers put longer paths first).
std::vector<std::string> cookieValues(const Request& req, std::string_view name);

struct SetCookie {
  std::string name;
  std::string value;
  std::string path = "/";
  std::string domain;                                            // none: a host-only cookie
  std::optional<std::chrono::system_clock::time_point> expires;  // IMF-fixdate GMT
  std::optional<long long> maxAge;                               // "Max-Age=0" when 0
  bool httpOnly = true;
  bool secure = false;
  std::string sameSite = "Lax";
};

// name=value; Path; Domain; Expires or Max-Age; HttpOnly; Secure; SameSite
std::string formatSetCookie(const SetCookie& c);

}  // namespace http
