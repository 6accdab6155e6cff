// A pool of threads for work that burns CPU for milliseconds (password
// hashing), so that such work never holds an I/O thread.
#pragma once

#include <functional>

#include <boost/asio/awaitable.hpp>

namespace boost::asio {
class thread_pool;
}

namespace runtime {

// The cores this process may run on: under an affinity mask or a cpuset,
// fewer than the machine has.
unsigned usableCores();

// Created on first use, shared by the whole process: one thread per usable
// core in the idle scheduling class (SCHED_IDLE, or nice 19 where that is
// refused), so that they only take time that nothing else wants and a woken
// I/O thread preempts them at once; and a floor of cpuPoolFloorThreads() more
// at an ordinary low priority (nice cpuPoolFloorNice()), so that hashing
// still progresses when other processes keep every core busy.
boost::asio::thread_pool& cpuPool();

// The number of threads of cpuPool(), floor included.
unsigned cpuPoolThreads();
// How many of them make the floor, and the nice value they ask for.
unsigned cpuPoolFloorThreads();
int cpuPoolFloorNice();
// The nice value an idle-class thread asks for where SCHED_IDLE is refused.
int cpuPoolIdleNice();

// Runs `work` on cpuPool() and resumes the caller on its own executor once it
// has finished. `work` may capture the caller's locals by reference: the
// caller is suspended until it returns. It must not throw.
boost::asio::awaitable<void> runOnCpuPool(std::function<void()> work);

// Waits until the pool has no work left and its threads have ended (nothing
// when it was never used). Call it before the io_context that callers of
// runOnCpuPool resume on is destroyed: a worker that has just handed back a
// result still holds that context's executor for a moment.
void joinCpuPool();

}  // namespace runtime
