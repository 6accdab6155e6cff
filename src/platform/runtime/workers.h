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

// One thread per usable core, created on first use, shared by the whole process.
boost::asio::thread_pool& cpuPool();

// The number of threads of cpuPool() and the nice value they ask for.
unsigned cpuPoolThreads();
int cpuPoolNice();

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
