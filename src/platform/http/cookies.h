// Cookie header parsing and Set-Cookie serialisation.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/message.h"

namespace http {

// Value of the first cookie named `name` across the request's Cookie headers.
std::optional<std::string> cookieValue(const Request& req, std::string_view name);
std::optional<std::string> cookieValue(std::string_view cookieHeader, std::string_view name);

struct SetCookie {
  std::string name;
  std::string value;
  std::string path = "/";
  std::optional<std::chrono::system_clock::time_point> expires;  // IMF-fixdate GMT
  std::optional<long long> maxAge;                               // "Max-Age=0" when 0
  bool httpOnly = true;
  bool secure = false;
  std::string sameSite = "Lax";
};

// name=value; Path; Expires or Max-Age; HttpOnly; Secure; SameSite
std::string formatSetCookie(const SetCookie& c);

}  // namespace http
