#include "platform/runtime/event_loops.h"

#include <algorithm>

#include "platform/runtime/workers.h"

namespace runtime {

unsigned loopCount() {
  // Two thirds of the cores: every request that queries the database has a
  // database server process working for it at the same moment, and a loop
  // on every core would preempt those processes (and the hashing workers)
  // instead of leaving them cores of their own. On 15 cores with the
  // database on the same machine, 10 loops answered more requests per second
  // than 15 (and than 5 or 8) for static files, artifact files and session
  // lookups alike.
  return std::max(1u, usableCores() * 2 / 3);
}

void runLoop(boost::asio::io_context& loop) {
  // Sleeping in the kernel and being woken costs more than the wait for what
  // usually comes next: the database's answer to a query just sent, or the
  // next request on a busy connection arrive within microseconds on a
  // local network. So a loop that runs dry polls for a little while first.
  for (;;) {
    if (loop.poll() > 0) continue;
    if (loop.stopped()) return;
    const auto until = std::chrono::steady_clock::now() + kIdleSpin;
    bool ran = false;
    while (!ran && std::chrono::steady_clock::now() < until) {
      ran = loop.poll() > 0;
      if (loop.stopped()) return;
    }
    if (ran) continue;
    if (loop.run_one() == 0) return;  // stopped, or out of work
  }
}

}  // namespace runtime
