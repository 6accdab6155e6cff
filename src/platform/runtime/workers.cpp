#include "platform/runtime/workers.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace runtime {

namespace asio = boost::asio;

namespace {

// The workers yield to the I/O threads: a burst of hashing must not delay
// the requests that only wait for the network or the database.
constexpr int kWorkerNice = 10;

std::unique_ptr<asio::thread_pool> makePool() {
  const unsigned n = cpuPoolThreads();
  auto pool = std::make_unique<asio::thread_pool>(n);
  // One task per thread, each held until all have started, so that every
  // thread lowers its own priority before it runs any work.
  auto started = std::make_shared<std::latch>(n);
  for (unsigned i = 0; i < n; ++i)
    asio::post(*pool, [started] {
      // Linux applies a thread id's nice value to that thread alone. A
      // refusal only leaves the thread at normal priority.
      (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kWorkerNice);
      started->arrive_and_wait();
    });
  return pool;
}

asio::awaitable<void> invoke(std::function<void()> work) {
  work();
  co_return;
}

std::once_flag poolOnce;
std::unique_ptr<asio::thread_pool> workers;

}  // namespace

unsigned usableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

unsigned cpuPoolThreads() { return usableCores(); }

int cpuPoolNice() { return kWorkerNice; }

asio::thread_pool& cpuPool() {
  std::call_once(poolOnce, [] { workers = makePool(); });
  return *workers;
}

void joinCpuPool() {
  // Called once the threads that used the pool are done, so `workers` is
  // read after every write to it.
  if (workers) workers->join();
}

asio::awaitable<void> runOnCpuPool(std::function<void()> work) {
  // co_spawn runs `invoke` on the pool and completes through the caller's
  // executor, so the caller resumes where it was.
  co_await asio::co_spawn(cpuPool(), invoke(std::move(work)), asio::use_awaitable);
}

}  // namespace runtime
