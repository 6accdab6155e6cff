#include "foundation/event_loops.h"

#include <algorithm>

#include "foundation/workers.h"

namespace foundation {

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
  // No polling before sleeping: every poll of an idle loop is an epoll_wait
  // system call, and under load (where a wake-up finds several connections
  // ready) those calls cost more CPU than the sleeps they avoid; on an idle
  // loop the wake-up costs a few microseconds of one request's latency.
  // Measured with bench/hosting.sh (1 KB files, 64 connections): a 30 us
  // spin made 16 to 19 system calls and 48 us of CPU per request, no spin
  // 9 to 10 calls and 44 to 46 us, for as many requests per second.
  loop.run();
}

}  // namespace foundation
