/*
 * Checks that runLoop serves posted handlers and timers until the loop is out of work or stopped,
 * and that usableCores follows the affinity of the calling thread.
 */
#include "platform/runtime/event_loops.h"

#include <sched.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "platform/runtime/workers.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(RunLoop, ReturnsOnceOutOfWork) {
  runtime::Loop loop;
  int ran = 0;
  // The inner handler is queued while the outer one runs, so the loop must look for work again
  // before it returns.
  asio::post(loop, [&] { asio::post(loop, [&] { ++ran; }); });
  runtime::runLoop(loop);
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(loop.stopped());
}

TEST(RunLoop, WakesForWorkPostedWhileAsleep) {
  // Posted long after the idle spin has ended, so the loop is asleep.
  runtime::Loop loop;
  std::optional<asio::executor_work_guard<runtime::Loop::executor_type>> work(loop.get_executor());
  std::atomic<bool> ran = false;
  std::thread other([&] {
    std::this_thread::sleep_for(100ms);
    asio::post(loop, [&] {
      ran = true;
      // Dropping the guard lets runLoop return; until then it keeps the loop alive through the
      // sleep.
      work.reset();
    });
  });
  runtime::runLoop(loop);
  other.join();
  EXPECT_TRUE(ran);
}

TEST(RunLoop, RunsTimersAndStopsWhenTold) {
  runtime::Loop loop;
  auto work = asio::make_work_guard(loop);
  asio::steady_timer timer(loop, 30ms);
  bool fired = false;
  timer.async_wait([&](boost::system::error_code ec) {
    fired = !ec;
    loop.stop();  // with work still outstanding
  });
  runtime::runLoop(loop);
  EXPECT_TRUE(fired);
  EXPECT_TRUE(loop.stopped());
}

TEST(UsableCores, FollowsTheAffinityMask) {
  unsigned seen = 0;
  std::thread pinned([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    // A pid of 0 means the calling thread, so the other threads keep their cores. If the call
    // fails, seen stays 0 and the check below fails.
    if (sched_setaffinity(0, sizeof one, &one) == 0) seen = runtime::usableCores();
  });
  pinned.join();
  EXPECT_EQ(seen, 1u);
}
