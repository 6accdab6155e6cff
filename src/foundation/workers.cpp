#include "foundation/workers.h"

#include <algorithm>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace foundation {

namespace asio = boost::asio;

asio::thread_pool& cpuPool() {
  static asio::thread_pool pool(std::max(1u, std::thread::hardware_concurrency()));
  return pool;
}

namespace {

asio::awaitable<void> invoke(std::function<void()> work) {
  work();
  co_return;
}

}  // namespace

asio::awaitable<void> runOnCpuPool(std::function<void()> work) {
  // co_spawn runs `invoke` on the pool and completes through the caller's
  // executor, so the caller resumes where it was.
  co_await asio::co_spawn(cpuPool(), invoke(std::move(work)), asio::use_awaitable);
}

}  // namespace foundation
