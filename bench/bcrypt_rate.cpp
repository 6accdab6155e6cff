// The machine's raw bcrypt rate: every thread of the service's worker pool
// (the same threads, at the same priority, that hash and verify passwords for
// login) verifies a password against a cost-10 hash for SECONDS seconds, in a
// loop, with no request in between. Prints the verifications per second, the
// number of threads and their nice value.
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
  std::atomic<int> niceSeen{0};
  std::latch finished(threads);
  const auto start = std::chrono::steady_clock::now();
  for (unsigned i = 0; i < threads; ++i)
    boost::asio::post(pool, [&] {
      errno = 0;
      const int n = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
      if (errno == 0) niceSeen = n;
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
  std::printf("%.1f %u %d\n", static_cast<double>(done.load()) / elapsed, threads, niceSeen.load());
  return 0;
}
