#include "platform/runtime/workers.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
// the requests that only wait for the network or the database. At nice 10 a
// woken loop thread still waited behind a hash for milliseconds; the idle
// class is preempted at once, and a core running only idle-class threads
// counts as free when the kernel places a woken thread.
constexpr int kIdleNice = 19;
// The floor's threads: these compete with everything else on the machine,
// at a low priority, so that logins are not starved by a busy machine.
constexpr int kFloorNice = 10;

// Linux applies a thread id's scheduling policy and nice value to that thread
// alone. A refusal leaves the thread at a higher priority, never stops it.
void lowerOwnPriority(bool floor) {
  const auto self = static_cast<id_t>(gettid());
  if (floor) {
    (void)setpriority(PRIO_PROCESS, self, kFloorNice);
    return;
  }
  // The nice value first: it stays in force where the idle class is refused.
  (void)setpriority(PRIO_PROCESS, self, kIdleNice);
  sched_param param{};
  param.sched_priority = 0;
  (void)sched_setscheduler(static_cast<pid_t>(self), SCHED_IDLE, &param);
}

std::unique_ptr<asio::thread_pool> makePool() {
  const unsigned n = cpuPoolThreads();
  const unsigned floor = cpuPoolFloorThreads();
  auto pool = std::make_unique<asio::thread_pool>(n);
  // One task per thread, each held until all have started, so that every
  // thread lowers its own priority before it runs any work.
  auto started = std::make_shared<std::latch>(n);
  auto claimed = std::make_shared<std::atomic<unsigned>>(0);
  for (unsigned i = 0; i < n; ++i)
    asio::post(*pool, [started, claimed, floor] {
      lowerOwnPriority(claimed->fetch_add(1) < floor);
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

// A quarter of the cores, at least one thread.
unsigned cpuPoolFloorThreads() { return std::max(1u, usableCores() / 4); }

unsigned cpuPoolThreads() { return usableCores() + cpuPoolFloorThreads(); }

int cpuPoolFloorNice() { return kFloorNice; }

int cpuPoolIdleNice() { return kIdleNice; }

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
