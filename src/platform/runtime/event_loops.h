// The event loops that serve connections: how many there are and how each
// one is run.
#pragma once

#include <chrono>

#include <boost/asio/io_context.hpp>

namespace runtime {

// An event loop whose services can be shut down (its pending handlers
// destroyed) ahead of its destruction. The loops hold objects of each other
// (a connection accepted for one loop waits in the queue of another, a
// session of one refers to the listener of another), so when the process
// ends, all of them are shut down before any is destroyed.
class Loop : public boost::asio::io_context {
 public:
  Loop() : boost::asio::io_context(1) {}
  void shutdownServices() { shutdown(); }
};

// How long a loop that has run out of work keeps polling before it sleeps.
inline constexpr std::chrono::microseconds kIdleSpin{30};

// The number of event loops to run: two thirds of the cores this process
// may use, at least one.
unsigned loopCount();

// Runs `loop` until it is stopped or has no work left. A loop that runs out
// of ready handlers polls for `kIdleSpin` before it sleeps in the kernel.
void runLoop(boost::asio::io_context& loop);

}  // namespace runtime
