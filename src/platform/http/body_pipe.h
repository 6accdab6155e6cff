// A request body handed to a synchronous reader on a thread of its own.
//
// Some readers pull their input from inside a library's own calls (an
// archive reader asks for more bytes in the middle of decompressing) and so
// cannot wait the way a coroutine does. readBodyOnThread runs such a reader
// on a new thread and keeps reading the body in the calling coroutine, which
// passes it on in pieces through a bounded queue: the connection's event
// loop is never blocked, and at most a few pieces of the body are held in
// memory whatever the two sides' speeds.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/http/message.h"

namespace http {

struct BodyPipeState;

// The reader's end of the pipe.
class BodyPipe {
 public:
  explicit BodyPipe(std::shared_ptr<BodyPipeState> state) : state_(std::move(state)) {}

  // Blocks until the next piece of the body is there. The bytes stay valid
  // until the next call; an empty result is the end of the body. Fails with
  // the body's error when reading it failed, and with an Io error when the
  // request has been abandoned (the coroutine was destroyed).
  std::expected<std::string_view, BodyError> read();

  // May be called from any thread: a read() blocked on another thread fails
  // at once (an Io error), and so does every later one. For a reader that
  // stops while a helper thread of its own may be waiting for the body.
  void interrupt();

 private:
  std::shared_ptr<BodyPipeState> state_;
};

struct BodyPipeLimits {
  std::size_t pieceBytes = 64 * 1024;  // the most one read of the body asks for
  std::size_t maxQueued = 4;           // pieces read but not yet taken by the reader
};

// Runs `reader` on a new thread, with `body` to read through its BodyPipe,
// and resumes once `reader` has returned. When `reader` returns before the
// end of the body, the rest is left unread. The result is an error only when
// a read of `body` failed (the reader has seen the same error) or no thread
// could be started (the reader did not run).
//
// `reader` may capture the caller's locals by reference: the caller stays
// suspended until it returns. It must not throw. The caller's event loop must
// keep running until this completes (the reader's thread wakes the caller
// through its executor); if the loop is destroyed first, the reader's next
// read fails and the destruction waits for the reader to return.
asio::awaitable<std::expected<void, BodyError>> readBodyOnThread(BodyReader& body,
                                                                 std::function<void(BodyPipe&)> reader,
                                                                 BodyPipeLimits limits = {});

}  // namespace http
