#include "platform/http/body_pipe.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace http {

// Shared by the coroutine that reads the body (the writer) and the reader's
// thread; every member, the timer included, is used only with `m` held.
struct BodyPipeState {
  explicit BodyPipeState(const asio::any_io_executor& ex) : executor(ex), wake(ex) {}

  std::mutex m;
  std::condition_variable arrived;  // the reader waits for a piece or the end
  std::deque<std::string> queue;
  std::vector<std::string> spare;  // pieces given back by the reader, reused
  std::string current;             // the piece the reader holds
  bool ended = false;              // the body is read to its end
  std::optional<BodyError> failed;
  bool abandoned = false;  // the writer is gone: the reader must stop
  bool interrupted = false;  // the reader stopped reading (BodyPipe::interrupt)
  bool readerDone = false;
  // The writer waits for the reader (room in the queue, or its return) on a
  // timer that never expires; the reader cancels it through the writer's
  // executor. `woken` records a wake that came while the writer was busy.
  asio::any_io_executor executor;
  asio::steady_timer wake;
  bool writerWaiting = false;
  bool woken = false;

  // Called by the reader with `m` held.
  void wakeWriter(const std::shared_ptr<BodyPipeState>& self) {
    if (!writerWaiting) {
      woken = true;
      return;
    }
    writerWaiting = false;
    asio::post(executor, [self] {
      std::lock_guard lock(self->m);
      self->wake.cancel();
    });
  }
};

std::expected<std::string_view, BodyError> BodyPipe::read() {
  BodyPipeState& s = *state_;
  std::unique_lock lock(s.m);
  if (!s.current.empty()) {
    s.spare.push_back(std::move(s.current));
    s.current.clear();
  }
  s.arrived.wait(lock, [&] { return !s.queue.empty() || s.ended || s.failed || s.abandoned || s.interrupted; });
  if (s.abandoned) return std::unexpected(BodyError{BodyErrorKind::Io, "request abandoned"});
  if (s.interrupted) return std::unexpected(BodyError{BodyErrorKind::Io, "read interrupted"});
  if (!s.queue.empty()) {
    s.current = std::move(s.queue.front());
    s.queue.pop_front();
    s.wakeWriter(state_);
    return std::string_view(s.current);
  }
  if (s.failed) return std::unexpected(*s.failed);
  return std::string_view();
}

void BodyPipe::interrupt() {
  {
    std::lock_guard lock(state_->m);
    state_->interrupted = true;
  }
  state_->arrived.notify_all();
}

namespace {

// Suspends the writer until the reader wakes it. The wait is begun with `m`
// held, so a wake is either seen here as `woken` or cancels this very wait.
asio::awaitable<void> waitForReader(BodyPipeState& s) {
  // The wait ends cancelled: an error code, not an exception.
  constexpr auto token = asio::as_tuple(asio::use_awaitable);
  co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [&s](auto handler) {
        std::unique_lock lock(s.m);
        if (s.woken) {
          s.woken = false;
          lock.unlock();
          asio::post(s.executor, asio::append(std::move(handler), boost::system::error_code()));
          return;
        }
        s.writerWaiting = true;
        s.wake.expires_at(asio::steady_timer::time_point::max());
        s.wake.async_wait(std::move(handler));
      },
      token);
}

// Owns the reader's thread: however the coroutine ends, even destroyed while
// suspended, the reader is told to stop and the thread is joined.
class ReaderThread {
 public:
  explicit ReaderThread(std::shared_ptr<BodyPipeState> state) : state_(std::move(state)) {}
  ReaderThread(const ReaderThread&) = delete;
  ReaderThread& operator=(const ReaderThread&) = delete;
  ~ReaderThread() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(state_->m);
      state_->abandoned = true;
    }
    state_->arrived.notify_all();
    thread_.join();
  }

  template <typename Work>
  std::expected<void, BodyError> start(Work&& work) {
    try {
      thread_ = std::thread(std::forward<Work>(work));
    } catch (const std::system_error& e) {
      return std::unexpected(BodyError{BodyErrorKind::Io, std::string("cannot start a thread: ") + e.what()});
    }
    return {};
  }

  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::shared_ptr<BodyPipeState> state_;
  std::thread thread_;
};

}  // namespace

asio::awaitable<std::expected<void, BodyError>> readBodyOnThread(BodyReader& body,
                                                                 std::function<void(BodyPipe&)> reader,
                                                                 BodyPipeLimits limits) {
  auto state = std::make_shared<BodyPipeState>(co_await asio::this_coro::executor);
  BodyPipeState& s = *state;
  const std::size_t maxQueued = limits.maxQueued > 0 ? limits.maxQueued : 1;
  const std::size_t pieceBytes = limits.pieceBytes > 0 ? limits.pieceBytes : 1;

  // While the writer waits, its timer is work of its event loop, and each
  // wake is posted work: the loop runs on until the reader has returned.
  ReaderThread thread(state);
  auto started = thread.start([state, reader = std::move(reader)] {
    BodyPipe pipe(state);
    reader(pipe);
    std::lock_guard lock(state->m);
    state->readerDone = true;
    // An abandoned writer's event loop may be going away: nothing is posted.
    if (!state->abandoned) state->wakeWriter(state);
  });
  if (!started) co_return std::unexpected(std::move(started.error()));

  std::expected<void, BodyError> result;
  for (;;) {
    std::string piece;
    {
      std::unique_lock lock(s.m);
      if (s.readerDone) break;
      if (s.queue.size() >= maxQueued) {
        lock.unlock();
        co_await waitForReader(s);
        continue;
      }
      if (!s.spare.empty()) {
        piece = std::move(s.spare.back());
        s.spare.pop_back();
      }
    }
    piece.resize(pieceBytes);
    auto got = co_await body.read(piece.data(), piece.size());
    {
      std::lock_guard lock(s.m);
      if (!got) {
        s.failed = got.error();
        result = std::unexpected(got.error());
      } else if (*got == 0) {
        s.ended = true;
      } else {
        piece.resize(*got);
        s.queue.push_back(std::move(piece));
      }
    }
    s.arrived.notify_one();
    if (!got || *got == 0) break;
  }
  for (;;) {
    {
      std::lock_guard lock(s.m);
      if (s.readerDone) break;
    }
    co_await waitForReader(s);
  }
  thread.join();
  co_return result;
}

}  // namespace http
