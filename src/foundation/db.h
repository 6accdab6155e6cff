// Connecting to PostgreSQL, bringing the schema up to date, and the first
// administrator link.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/pg/pg.h"

namespace foundation {

// Set by the stop signal during start-up; connectDB and the bootstrap fail
// with "context canceled" once it is cancelled.
class StartupContext {
 public:
  virtual ~StartupContext() = default;
  virtual bool cancelled() const = 0;
  // Sleeps up to `d`; returns false when cancelled first.
  virtual boost::asio::awaitable<bool> sleep(std::chrono::milliseconds d) = 0;
};


boost::asio::awaitable<std::expected<std::shared_ptr<pg::Pool>, std::string>> connectDB(
    StartupContext& ctx, boost::asio::any_io_executor ex, const std::string& url);

struct BootstrapResult {
  std::string token;
  bool created = false;
};
boost::asio::awaitable<std::expected<BootstrapResult, std::string>> ensureBootstrapAdmin(StartupContext& ctx,
                                                                                         pg::Pool& db);

}  // namespace foundation
