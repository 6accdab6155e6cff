// The service's HTTP API through libcurl: one connection kept for the
// command's requests, the token sent as a Bearer header, network failures
// (and 502/503 from a front server) tried again after the waits of retry.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/retry.h"

typedef void CURL;

namespace cli {

class StreamedBody;
struct CurlLibrary;

struct Answer {
  long Status = 0;
  std::string Body;
  std::vector<std::string> SetCookies;  // values of the Set-Cookie headers
  bool TokenRefused = false;            // 401 to a request that carried the token
  bool ok() const { return Status >= 200 && Status < 300; }
};

// What the command says when the service does not take its token: the
// service's "authentication required" does not tell the user what to do.
inline constexpr const char* kTokenRefused = "token refused (invalid, expired or revoked): run quorvel-deploy login";

// The text of a refused answer: kTokenRefused for a refused token, else its
// JSON "error" member, else its first line.
std::string refusalText(const Answer& a);

// Percent-encodes everything but unreserved characters (for a query value
// or a path element).
std::string urlEncode(std::string_view s);

class Api {
 public:
  // `token` may be empty (login).
  Api(std::string baseURL, std::string token);
  ~Api();
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  // Sends the cookie "quorvel_session" instead of a token.
  void setSession(std::string session);

  // `json` empty: no body.
  std::expected<Answer, NetError> call(std::string_view method, std::string_view path, std::string_view json = {});
  // POSTs the body; `onProgress(sentBytes, totalBytes)` is called as it goes.
  std::expected<Answer, NetError> postBody(std::string_view path, StreamedBody& body,
                                           const std::function<void(std::uint64_t, std::uint64_t)>& onProgress);

  const std::string& baseURL() const { return base_; }

  // Told before each wait; by default a line on standard error.
  std::function<void(const NetError&, std::chrono::milliseconds)> onRetry;
  std::span<const std::chrono::milliseconds> waits = kBackoff;

 private:
  struct Request;
  std::expected<Answer, NetError> perform(const Request& r);
  std::expected<Answer, NetError> once(const Request& r);

  std::string base_, token_, session_;
  const CurlLibrary* lib_ = nullptr;
  CURL* curl_ = nullptr;
};

}  // namespace cli
