// What the service tells operators about each answered request, at the one
// place every request passes (the host dispatcher): the request id, the
// request metrics, the access log line and, with
// LOG_EVENTS, the line of a 500. With METRICS_LISTEN, ACCESS_LOG and
// LOG_EVENTS all off it does nothing and adds no header.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/context.h"
#include "platform/http/message.h"
#include "platform/log/access_log.h"

namespace app {

enum class HostClass { App, Artifact, Static };

// A request id given by a trusted front server is used when it is 1-64 of
// A-Za-z0-9._- ; otherwise one is made.
bool acceptableRequestId(std::string_view id);

class Observer {
 public:
  explicit Observer(foundation::Context& ctx);

  // `log` (null: none) outlives the observer.
  void useAccessLog(logging::AccessLog* log) { accessLog_ = log; }
  bool active() const { return metrics_ || accessLog_ || events_; }

  struct Observation {
    std::chrono::steady_clock::time_point started;
    std::string requestId;
  };
  Observation begin(const http::Request& req) const;
  // `route` is the route pattern ("*" on an artifact host).
  void finish(const http::Request& req, http::Response& res, const Observation& o, HostClass host,
              std::string_view route) const;

 private:
  foundation::Context& ctx_;
  bool metrics_;
  bool events_;
  logging::AccessLog* accessLog_ = nullptr;
};

// Declares the request metrics' families (before the first scrape).
void describeRequestMetrics();
// The body bytes an answer carries.
std::uint64_t bodyBytes(const http::Request& req, const http::Response& res);

}  // namespace app
