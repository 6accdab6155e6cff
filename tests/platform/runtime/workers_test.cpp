#include "platform/runtime/workers.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

namespace asio = boost::asio;

namespace {

struct Seen {
  pid_t tid;
  int policy;
  int nice;
};

}  // namespace

TEST(CpuPool, IdleClassThreadsOnEveryCoreAndALowPriorityFloor) {
  const unsigned n = runtime::cpuPoolThreads();
  const unsigned floor = runtime::cpuPoolFloorThreads();
  ASSERT_GE(floor, 1u);
  EXPECT_EQ(n, runtime::usableCores() + floor);

  // One task per thread: each is held until all have started, so no thread
  // runs two of them. The latch is shared: a thread woken late is still in
  // arrive_and_wait after the test has moved on.
  auto all = std::make_shared<std::latch>(n);
  std::mutex m;
  std::vector<Seen> seen;
  for (unsigned i = 0; i < n; ++i)
    asio::post(runtime::cpuPool(), [&, all] {
      errno = 0;
      Seen s{gettid(), sched_getscheduler(0), getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()))};
      {
        std::lock_guard lock(m);
        seen.push_back(s);
      }
      all->arrive_and_wait();
    });
  all->wait();

  std::set<pid_t> threads;
  unsigned idle = 0, atFloor = 0;
  for (const auto& s : seen) {
    threads.insert(s.tid);
    // Where the idle class is refused, the thread asks for the lowest nice value instead.
    if (s.policy == SCHED_IDLE || (s.policy == SCHED_OTHER && s.nice == runtime::cpuPoolIdleNice()))
      ++idle;
    else if (s.policy == SCHED_OTHER && s.nice == runtime::cpuPoolFloorNice())
      ++atFloor;
    else
      ADD_FAILURE() << "thread " << s.tid << ": policy " << s.policy << ", nice " << s.nice;
  }
  EXPECT_EQ(threads.size(), n);
  EXPECT_EQ(idle, runtime::usableCores());
  EXPECT_EQ(atFloor, floor);
  EXPECT_NE(threads.count(gettid()), 1u) << "the test thread is none of the pool's";
}

TEST(CpuPool, WorkRunsOnThePoolAndTheCallerResumesOnItsOwnLoop) {
  asio::io_context loop;
  std::thread::id caller, worker, resumed;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        caller = std::this_thread::get_id();
        co_await runtime::runOnCpuPool([&] { worker = std::this_thread::get_id(); });
        resumed = std::this_thread::get_id();
      },
      asio::detached);
  loop.run();
  EXPECT_NE(worker, std::thread::id{});
  EXPECT_NE(worker, caller);
  EXPECT_EQ(resumed, caller);
}
