/*
 * Runs http::readBodyOnThread over an in-memory body and checks what the two sides of the pipe
 * see: the coroutine that reads the body on the io_context, and the blocking function that takes
 * the pieces on another thread. FakeBody feeds the coroutine and can fail or stall at a chosen
 * byte, readAll gathers the pieces into a Seen, and run drives the loop until the coroutine is
 * done. Seen has no lock, so a test looks at it only after the reader has returned.
 */
#include "platform/http/body_pipe.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;

// A body served from memory, each read completing at once; optionally it
// fails at `failAt`, or stalls there forever (a client that sends no more).
class FakeBody : public http::BodyReader {
 public:
  explicit FakeBody(std::string body) : body_(std::move(body)) {}
  std::optional<std::size_t> failAt, stallAt;

  void setLimit(std::uint64_t) override {}
  asio::awaitable<std::expected<std::size_t, http::BodyError>> read(char* buf, std::size_t size) override {
    if (failAt && pos_ >= *failAt) {
      co_return std::unexpected(http::BodyError{http::BodyErrorKind::TooLarge, "http: request body too large"});
    }
    if (stallAt && pos_ >= *stallAt) {
      // The timer lives in the coroutine's frame, so destroying the io_context with the waiting
      // coroutine ends the wait, and a test need not sit out the hour.
      asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await forever.async_wait(asio::use_awaitable);
    }
    // At the end of the body n becomes 0, which stands for the end. Each read is cut to what is
    // left before the end, failAt and stallAt, so pos_ doesn't pass them and these unsigned
    // subtractions can't wrap.
    std::size_t n = std::min(size, body_.size() - pos_);
    if (failAt) n = std::min(n, *failAt - pos_);
    if (stallAt) n = std::min(n, *stallAt - pos_);
    std::memcpy(buf, body_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  std::size_t consumed() const { return pos_; }

 private:
  std::string body_;
  std::size_t pos_ = 0;
};

std::string noise(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 7;
  // The state wraps modulo 2^32 and its top byte is taken, since the low bits of such a generator
  // repeat quickly. The start value is fixed, so runs get the same bytes, and a lost or swapped
  // piece shows up in a comparison.
  for (char& c : s) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  return s;
}

// What the reader saw.
struct Seen {
  std::string bytes;
  std::size_t largestPiece = 0;
  std::optional<http::BodyError> error;
};

// Reads the pipe to its end or error; with a limit, stops after that many pieces.
void readAll(http::BodyPipe& pipe, Seen& seen, std::size_t maxPieces = SIZE_MAX) {
  for (std::size_t pieces = 0; pieces < maxPieces; ++pieces) {
    auto got = pipe.read();
    if (!got) {
      seen.error = got.error();
      return;
    }
    if (got->empty()) return;
    seen.largestPiece = std::max(seen.largestPiece, got->size());
    seen.bytes.append(*got);
  }
}

// Spawns the coroutine and blocks until the loop has no work left. A default-made `out` already
// means success, so `finished` is what proves that the coroutine completed; callers assert it
// before they look at the result.
std::expected<void, http::BodyError> run(asio::io_context& ctx, http::BodyReader& body,
                                         std::function<void(http::BodyPipe&)> reader, http::BodyPipeLimits limits,
                                         bool& finished) {
  std::expected<void, http::BodyError> out;
  asio::co_spawn(ctx, http::readBodyOnThread(body, std::move(reader), limits),
                 [&](std::exception_ptr e, std::expected<void, http::BodyError> r) {
                   if (e) std::rethrow_exception(e);
                   out = std::move(r);
                   finished = true;
                 });
  ctx.run();
  return out;
}

TEST(BodyPipe, TheReaderGetsTheWholeBodyInBoundedPieces) {
  const std::string body = noise(1 << 20);
  for (std::size_t queued : {1, 3}) {
    SCOPED_TRACE(queued);
    FakeBody fake(body);
    Seen seen;
    asio::io_context ctx;
    bool finished = false;
    auto r = run(ctx, fake, [&](http::BodyPipe& p) { readAll(p, seen); }, {4096, queued}, finished);
    ASSERT_TRUE(finished);
    EXPECT_TRUE(r);
    EXPECT_FALSE(seen.error);
    EXPECT_TRUE(seen.bytes == body);
    EXPECT_LE(seen.largestPiece, 4096u);
  }
}

TEST(BodyPipe, TheBodyIsReadNoFurtherAheadThanTheQueue) {
  const std::string body = noise(1 << 20);
  FakeBody fake(body);
  Seen seen;
  // Starts at 0, so the reader blocks before its first read. The release has to come before
  // ctx.run(), or the reader would stay blocked and the loop would not finish.
  std::binary_semaphore go(0);
  asio::io_context ctx;
  asio::co_spawn(
      ctx, http::readBodyOnThread(fake, [&](http::BodyPipe& p) { go.acquire(); readAll(p, seen); }, {4096, 3}),
      asio::detached);
  // The body reads complete at once: the coroutine runs until the queue is
  // full and then waits for the reader, which has not taken anything yet.
  ctx.poll();
  EXPECT_EQ(fake.consumed(), 3u * 4096);
  go.release();
  ctx.run();
  EXPECT_TRUE(seen.bytes == body);
}

TEST(BodyPipe, AReaderThatStopsEarlyEndsTheReading) {
  const std::string body = noise(1 << 20);
  FakeBody fake(body);
  Seen seen;
  asio::io_context ctx;
  bool finished = false;
  // The reader returns after one piece with the body unfinished. That counts as success, and the
  // coroutine must stop instead of waiting for room in a queue nobody empties.
  auto r = run(ctx, fake, [&](http::BodyPipe& p) { readAll(p, seen, 1); }, {4096, 2}, finished);
  ASSERT_TRUE(finished);
  EXPECT_TRUE(r);
  EXPECT_EQ(seen.bytes, body.substr(0, 4096));
  // At most the queue, the piece being read and the one the reader took.
  EXPECT_LE(fake.consumed(), 4u * 4096);
}

TEST(BodyPipe, ABodyErrorReachesBothSides) {
  const std::string body = noise(100000);
  FakeBody fake(body);
  // Not a multiple of 4096: 17 full pieces make 69632 bytes, an 18th of 368 reaches 70000, and the
  // next read fails.
  fake.failAt = 70000;
  Seen seen;
  asio::io_context ctx;
  bool finished = false;
  auto r = run(ctx, fake, [&](http::BodyPipe& p) { readAll(p, seen); }, {4096, 2}, finished);
  ASSERT_TRUE(finished);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, http::BodyErrorKind::TooLarge);
  ASSERT_TRUE(seen.error);
  EXPECT_EQ(seen.error->message, "http: request body too large");
  EXPECT_TRUE(seen.bytes == body.substr(0, 70000)) << "every piece before the error is delivered";
}

TEST(BodyPipe, DestroyingTheLoopReleasesABlockedReader) {
  FakeBody fake(noise(10000));
  fake.stallAt = 5000;
  Seen seen;
  std::atomic<bool> returned = false;
  {
    // The loop lives in this inner scope so that it is destroyed before the checks, while the
    // body, `seen` and `returned`, which the coroutine and the reader use, outlive it.
    asio::io_context ctx;
    asio::co_spawn(ctx,
                   http::readBodyOnThread(
                       fake, [&](http::BodyPipe& p) { readAll(p, seen); returned = true; }, {1000, 2}),
                   asio::detached);
    ctx.poll();  // the coroutine now waits for a body that sends nothing more
  }
  EXPECT_TRUE(returned) << "the destruction waited for the reader";
  ASSERT_TRUE(seen.error);
  EXPECT_EQ(seen.error->message, "request abandoned");
}

}  // namespace

// A reader that hands the reading to a helper thread of its own stops it with
// interrupt(), though the helper waits for a body that sends nothing more.
TEST(BodyPipe, InterruptFailsAReadWaitingOnAnotherThread) {
  FakeBody fake(noise(10000));
  fake.stallAt = 5000;
  // Atomic because the helper adds to it while the reader thread polls it. helperError is a plain
  // value: the helper writes it before join(), and `returned` is set after that.
  std::atomic<std::size_t> got = 0;
  std::optional<http::BodyError> helperError;
  std::atomic<bool> returned = false;
  {
    asio::io_context ctx;
    asio::co_spawn(ctx,
                   http::readBodyOnThread(
                       fake,
                       [&](http::BodyPipe& p) {
                         std::thread helper([&] {
                           for (;;) {
                             auto piece = p.read();
                             if (!piece) {
                               helperError = piece.error();
                               return;
                             }
                             got += piece->size();
                           }
                         });
                         // Everything before the stall is read; then the helper waits.
                         for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                              got < 5000 && std::chrono::steady_clock::now() < until;)
                           std::this_thread::sleep_for(std::chrono::milliseconds(1));
                         // The count reaches 5000 just before the helper asks for a sixth piece;
                         // the pause gives it time to block in that read, so that interrupt()
                         // meets a waiting read.
                         std::this_thread::sleep_for(std::chrono::milliseconds(20));
                         p.interrupt();
                         helper.join();
                         returned = true;
                       },
                       {1000, 2}),
                   asio::detached);
    // Runs in short slices because the stalled body has a timer of an hour pending, and a plain
    // run() could sit there if the interrupt didn't work.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         !returned && std::chrono::steady_clock::now() < until;)
      ctx.run_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(returned) << "the helper's read went on waiting";
  }
  EXPECT_EQ(got, 5000u);
  ASSERT_TRUE(helperError);
  EXPECT_EQ(helperError->kind, http::BodyErrorKind::Io);
  EXPECT_EQ(helperError->message, "read interrupted");
}
