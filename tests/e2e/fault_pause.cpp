// The fault points of the test executable quorvel-faults: at the point named
// by QUORVEL_PAUSE_AT the request stops for good, after writing the point's
// name to the file QUORVEL_PAUSE_SIGNAL, so that a test can look at what the
// service serves there and kill it. Only the request that reaches the point
// waits; the event loop goes on serving others.
#include <stdio.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "store/fault_point.h"

namespace store {

boost::asio::awaitable<void> faultPoint(const char* name) {
  const char* at = std::getenv("QUORVEL_PAUSE_AT");
  const char* signal = std::getenv("QUORVEL_PAUSE_SIGNAL");
  if (!at || !signal || std::strcmp(at, name) != 0) co_return;
  const std::string part = std::string(signal) + ".part";
  std::ofstream(part) << name << "\n";
  ::rename(part.c_str(), signal);  // the test sees the whole file or none
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(std::chrono::hours(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace store
