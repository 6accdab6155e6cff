#include "platform/http/body_pipe.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/runtime/blocking_queue.h"

namespace http {

// Shared by the coroutine that reads the body (the writer) and the reader's
// thread. The pieces travel through `pieces`, bounded, and come back
// through `spare` to be reused; the writer, a coroutine, never waits on
// either, but on its timer.
struct BodyPipeState {
  BodyPipeState(const asio::any_io_executor& ex, std::size_t maxQueued)
      : pieces(maxQueued), executor(ex), wake(ex) {}

  // Closed at the end of the body (`failed` says whether it ended in an
  // error), aborted when the reader must stop.
  runtime::BlockingQueue<std::string> pieces;
  runtime::BlockingQueue<std::string> spare;
  std::string current;  // the piece the reader holds; the reader's own
  std::atomic<bool> abandoned{false};    // the writer is gone: the reader must stop
  std::atomic<bool> interrupted{false};  // the reader stopped reading (BodyPipe::interrupt)

  // Every member below, the timer included, is used only with `m` held.
  std::mutex m;
  std::optional<BodyError> failed;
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
  if (!s.current.empty()) {
    s.spare.push(std::move(s.current));
    s.current.clear();
  }
  auto piece = s.pieces.pop();
  if (s.abandoned) return std::unexpected(BodyError{BodyErrorKind::Io, "request abandoned"});
  if (s.interrupted) return std::unexpected(BodyError{BodyErrorKind::Io, "read interrupted"});
  std::lock_guard lock(s.m);
  if (piece) {
    s.current = std::move(*piece);
    s.wakeWriter(state_);
    return std::string_view(s.current);
  }
  if (s.failed) return std::unexpected(*s.failed);
  return std::string_view();
}

void BodyPipe::interrupt() {
  state_->interrupted = true;
  state_->pieces.abort();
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
    state_->abandoned = true;
    state_->pieces.abort();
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
  const std::size_t maxQueued = limits.maxQueued > 0 ? limits.maxQueued : 1;
  auto state = std::make_shared<BodyPipeState>(co_await asio::this_coro::executor, maxQueued);
  BodyPipeState& s = *state;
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
    {
      std::lock_guard lock(s.m);
      if (s.readerDone) break;
    }
    // A full queue waits for the reader to take a piece; an aborted one for
    // the reader to return.
    if (s.pieces.ended() || s.pieces.size() >= maxQueued) {
      co_await waitForReader(s);
      continue;
    }
    std::string piece = s.spare.tryPop().value_or(std::string());
    piece.resize(pieceBytes);
    auto got = co_await body.read(piece.data(), piece.size());
    if (!got) {
      {
        std::lock_guard lock(s.m);
        s.failed = got.error();
      }
      result = std::unexpected(got.error());
      s.pieces.close();
      break;
    }
    if (*got == 0) {
      s.pieces.close();
      break;
    }
    piece.resize(*got);
    // There is room (this is the only producer) unless the reader stopped
    // meanwhile: then the piece is dropped.
    s.pieces.tryPush(piece);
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
