// The machine's raw bcrypt rate: every thread of the service's worker pool
// (the same threads, at the same priority, that hash and verify passwords for
// login) verifies a password against a cost-10 hash for SECONDS seconds, in a
// loop, with no request in between. Prints the verifications per second, the
// number of threads and the priorities they run at.
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "accounts/auth.h"
#include "platform/runtime/workers.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bcrypt_rate SECONDS\n");
    return 2;
  }
  const double seconds = std::atof(argv[1]);
  const std::string password = "bench-password";
  auto hash = accounts::hashPasswordBlocking(password);
  if (!hash) return 1;

  auto& pool = runtime::cpuPool();
  const unsigned threads = runtime::cpuPoolThreads();
  std::atomic<bool> stop{false};
  std::atomic<long> done{0};
  std::atomic<unsigned> idleSeen{0}, floorSeen{0};
  std::atomic<int> floorNice{0};
  std::latch finished(threads);
  const auto start = std::chrono::steady_clock::now();
  for (unsigned i = 0; i < threads; ++i)
    boost::asio::post(pool, [&] {
      errno = 0;
      const int n = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
      if (sched_getscheduler(0) == SCHED_IDLE) {
        ++idleSeen;
      } else {
        ++floorSeen;
        if (errno == 0) floorNice = n;
      }
      while (!stop.load(std::memory_order_relaxed)) {
        if (!accounts::checkPasswordBlocking(*hash, password)) std::abort();
        done.fetch_add(1, std::memory_order_relaxed);
      }
      finished.count_down();
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  finished.wait();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.1f %u %u in the idle class, %u at nice %d\n", static_cast<double>(done.load()) / elapsed, threads,
              idleSeen.load(), floorSeen.load(), floorNice.load());
  return 0;
}
