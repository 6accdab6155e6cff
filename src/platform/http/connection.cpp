/*
 * Serves HTTP requests one after another on a single socket, as a coroutine that tries the socket
 * first and waits only when it would block. Each round parses a head, lets the handler pull the
 * body through Body, drains the remainder, then writes the answer; the drain comes first because
 * it helps decide whether the head can promise keep-alive. Input passes through buf_, which
 * survives from one request to the next so that pipelined bytes are kept. One timer serves every
 * deadline, and reports expiry by cancelling the socket's waits. The state is unlocked and relies
 * on everything running on the socket's executor.
 */
#include "platform/http/connection.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>

#include "platform/http/response_head.h"
#include "platform/http/trim.h"
#include "platform/log/log.h"

namespace http {

namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// Waits give their error back as a value, so a cancelled wait is an ordinary result here and not
// an exception.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 16 * 1024;
// Bodies are read from the socket in larger pieces: fewer system calls and
// wake-ups for a large upload.
constexpr std::size_t kBodyReadChunk = 256 * 1024;
// Files up to this size are read into memory and sent with the header in one write.
constexpr std::int64_t kSmallFile = 32 * 1024;
constexpr std::chrono::milliseconds kLinger{500};

// IPv4-mapped IPv6 addresses are turned back into IPv4 first, so a client looks the same on a
// dual-stack listener. A real IPv6 address gets brackets, which keep its colons apart from the one
// before the port.
std::string formatEndpoint(const asio::ip::tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  std::string s;
  if (addr.is_v6()) {
    s = '[';
    s += addr.to_string();
    s += ']';
  } else {
    s = addr.to_string();
  }
  s += ':';
  s += std::to_string(ep.port());
  return s;
}

}  // namespace

// opts_ refers into the object settings_ holds, so settings_ has to be initialised first and kept
// as long as the connection. The timer shares the socket's executor, which lets onTimer touch the
// connection without a lock.
Connection::Connection(std::shared_ptr<const ConnectionSettings> settings, tcp::socket sock)
    : settings_(std::move(settings)), opts_(settings_->options), sock_(std::move(sock)), timer_(sock_.get_executor()) {}

void Connection::stop() {
  stopping_ = true;
  // Only a wait for a new request is cancelled. In the middle of a request the flag alone is set,
  // and serveRequest reads it after the handler to turn keep-alive off.
  if (idle_) sock_.cancel();
}

void Connection::forceClose() {
  stopping_ = true;
  error_code ec;
  sock_.cancel(ec);
  // The descriptor stays open: run() closes it once the coroutine has unwound, so code still using
  // the native handle sees failures and not a closed or reused number.
  sock_.shutdown(tcp::socket::shutdown_both, ec);
}

// The handler's view of the request body.
class Connection::Body : public BodyReader {
 public:
  explicit Body(Connection& c) : c_(c) {}
  void setLimit(std::uint64_t limit) override { limit_ = limit; }
  std::uint64_t bytesRead() const override { return consumed_; }
  // Marks the body unreadable: later reads fail unless the parser has already finished, and
  // drainBody gives up, so the connection closes after the answer.
  void abandon() override { c_.bodyBroken_ = true; }
  asio::awaitable<std::expected<std::size_t, BodyError>> read(char* buf, std::size_t size) override {
    if (tooLarge_) co_return std::unexpected(BodyError{BodyErrorKind::TooLarge, "http: request body too large"});
    if (size == 0) co_return 0;
    // Ask for one byte past the limit so that an oversized body is noticed.
    std::uint64_t room = limit_ - std::min(limit_, consumed_);
    // With a limit of 100 and 90 bytes consumed, room is 10 and at most 11 bytes are asked for; an
    // 11th byte proves the body too large. The first test keeps room + 1 from wrapping to 0 when
    // no limit is set.
    if (room < std::numeric_limits<std::uint64_t>::max() && room + 1 < size) size = static_cast<std::size_t>(room + 1);
    auto r = co_await c_.readBody(buf, size);
    if (!r) co_return r;
    consumed_ += *r;
    if (consumed_ > limit_) {
      tooLarge_ = true;
      // The remainder is not worth reading, so drainBody is made to refuse it. If the extra byte
      // was also the last one, the parser is done and drainBody still succeeds, which is why
      // serveRequest asks tooLarge() as well.
      c_.bodyBroken_ = true;
      co_return std::unexpected(BodyError{BodyErrorKind::TooLarge, "http: request body too large"});
    }
    co_return r;
  }
  bool tooLarge() const { return tooLarge_; }

 private:
  Connection& c_;
  std::uint64_t limit_ = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t consumed_ = 0;
  bool tooLarge_ = false;
};

// --- deadline -------------------------------------------------------------

void Connection::startDeadline(std::chrono::steady_clock::duration d) {
  deadline_ = std::chrono::steady_clock::now() + d;
  deadlineActive_ = true;
  // A pending wait that ends before the new deadline is left alone. Armed for second 10 and moved
  // to 14, it fires at 10, finds time left and is re-armed for 14. Only a shorter deadline, such
  // as the linger after a long header timeout, needs a cancel.
  if (timerArmed_ && timer_.expiry() > deadline_) {
    timer_.cancel();  // the pending wait would wake too late
    timerArmed_ = false;
  }
  armTimer();
}

void Connection::armTimer() {
  // Keep-alive requests arrive well inside the window: the pending wait is
  // reused and only re-armed when it fires early.
  if (timerArmed_) return;
  timerArmed_ = true;
  timer_.expires_at(deadline_);
  // The handler owns a reference to the connection, so the object outlives the pending wait. It
  // also means the connection must already be held by a shared_ptr, and that run() has to cancel
  // the timer to let go of it promptly.
  timer_.async_wait([self = shared_from_this()](error_code ec) { self->onTimer(ec); });
}

void Connection::onTimer(error_code ec) {
  // timerArmed_ is left as it is, since by now it may describe the new wait that startDeadline set
  // up after cancelling this one.
  if (ec == asio::error::operation_aborted) return;  // cancelled on purpose; whoever did it re-arms
  timerArmed_ = false;
  if (ec || !deadlineActive_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now >= deadline_ && idleWrite_) {
    // The kernel wakes a writer only once much of its buffer is free: a slow
    // reader can take bytes for longer than the deadline without a wake-up.
    if (int queued = queuedBytes(); queued >= 0 && queued < queuedAtDeadline_) {
      // The lower count is the mark for the next round. If 200000 bytes were queued at the start
      // and 150000 now, the client gets another idle period; if 150000 are still queued at its
      // end, the write times out.
      queuedAtDeadline_ = queued;
      deadline_ = now + opts_.ioIdleTimeout;
    }
  }
  if (now >= deadline_) {
    timedOut_ = true;
    deadlineActive_ = false;
    // This wakes a coroutine suspended in waitReady with operation_aborted; timedOut_ is what
    // tells expiry apart from stop().
    sock_.cancel(ec);
    return;
  }
  armTimer();
}

int Connection::queuedBytes() {
  int queued = 0;
  // Counts what the send queue still holds. A failure gives -1, which onTimer treats as no
  // progress, so the deadline is not extended.
  if (::ioctl(sock_.native_handle(), SIOCOUTQ, &queued) != 0) return -1;
  return queued;
}

// --- reading --------------------------------------------------------------

asio::awaitable<Connection::ReadStatus> Connection::fill(error_code& ec, std::size_t chunk) {
  for (;;) {
    // Space that is prepared but not committed is not part of buf_, so a failed read leaves the
    // buffered input unchanged.
    auto mb = buf_.prepare(chunk);
    std::size_t n = sock_.read_some(mb, ec);
    if (!ec) {
      buf_.commit(n);
      co_return ReadStatus::Ok;
    }
    if (ec == asio::error::eof) co_return ReadStatus::Eof;
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return ReadStatus::Error;
    // Readiness is only a hint, so the loop reads again after it. A deadline that passes during
    // the wait comes back here as an error.
    auto wec = co_await waitReady(tcp::socket::wait_read);
    if (wec) {
      ec = wec;
      co_return ReadStatus::Error;
    }
  }
}

asio::awaitable<Connection::error_code> Connection::waitReady(tcp::socket::wait_type what) {
  // An enclosing deadline, for the head or the linger, stays in charge: starting a new one at each
  // wait would let a client that trickles bytes hold the connection without end. Otherwise each
  // wait gets its own idle timeout.
  const bool idle = !deadlineActive_;
  if (idle) {
    startDeadline(opts_.ioIdleTimeout);
    idleWrite_ = what == tcp::socket::wait_write;
    if (idleWrite_) queuedAtDeadline_ = queuedBytes();
  }
  auto [ec] = co_await sock_.async_wait(what, kTuple);
  if (idle) {
    stopDeadline();
    idleWrite_ = false;
  }
  co_return ec;
}

asio::awaitable<error_code> Connection::readHeader(bool& gotAny) {
  // Bytes left over from the previous request already count as the start of this one, so the
  // connection is not idle.
  gotAny = buf_.size() > 0;
  // The parser takes complete fields as they come and limits only what it
  // still holds, so the total is counted here.
  std::size_t parsed = 0;
  for (;;) {
    if (buf_.size() > 0) {
      gotAny = true;
      error_code ec;
      std::size_t used = 0;
      try {
        used = parser_->put(buf_.data(), ec);
      } catch (const std::length_error&) {
        co_return bhttp::error::header_limit;  // one field longer than the parser can hold (64 KiB)
      }
      buf_.consume(used);
      parsed += used;
      if (ec && ec != bhttp::error::need_more) co_return ec;
      // The parser is not eager yet and stops at the end of the head. Body bytes that arrived with
      // it stay in buf_ for readBody.
      if (parser_->is_header_done()) {
        headBytes_ = parsed;
        co_return error_code{};
      }
      // Unparsed bytes count too: with a limit of 8192, 8000 parsed and 192 held without the end
      // of the head are refused.
      if (parsed + buf_.size() >= opts_.headerLimit) co_return bhttp::error::header_limit;
      // Progress was made, so what remains is tried again before waiting on the socket; a put that
      // used nothing needs more input.
      if (used > 0) continue;
    }
    // Waiting for the first byte of a request: the connection counts as idle.
    idle_ = !gotAny;
    // Catches a stop() that came before this wait began, when there was nothing for it to cancel.
    if (idle_ && stopping_) co_return asio::error::operation_aborted;
    error_code ec;
    auto st = co_await fill(ec, kReadChunk);
    idle_ = false;
    if (st == ReadStatus::Eof) co_return bhttp::error::end_of_stream;
    if (st == ReadStatus::Error) co_return ec;
  }
}

asio::awaitable<bool> Connection::sendContinue() {
  // bufs_ is free to use here, because writeResponse fills it only after the handler and the drain
  // are over.
  bufs_.clear();
  bufs_.emplace_back(kContinueResponse.data(), kContinueResponse.size());
  co_return co_await writeAll(bufs_);
}

asio::awaitable<std::expected<std::size_t, BodyError>> Connection::readBody(char* p, std::size_t n) {
  auto& parser = *parser_;
  // A finished parser wins over the flag: an abandoned body that was already complete reads as an
  // ordinary end.
  if (bodyBroken_ && !parser.is_done())
    co_return std::unexpected(BodyError{BodyErrorKind::Truncated, "unexpected EOF"});
  if (parser.is_done()) co_return 0;
  // The go-ahead is sent at the first read, not on arrival of the head, so a handler can answer
  // without ever inviting the body.
  if (expectContinue_ && !continueSent_) {
    continueSent_ = true;
    if (!co_await sendContinue()) {
      bodyBroken_ = true;
      co_return std::unexpected(BodyError{BodyErrorKind::Io, "write failed"});
    }
  }
  for (;;) {
    if (buf_.size() > 0) {
      auto& body = parser.get().body();
      // The parser decodes straight into the caller's memory and lowers body.size by what it
      // wrote. With n at 1000 and 400 left over, 600 bytes were delivered. The pointer is cleared
      // afterwards because it is valid only for this call.
      body.data = p;
      body.size = n;
      error_code ec;
      std::size_t used = parser.put(buf_.data(), ec);
      buf_.consume(used);
      std::size_t got = n - body.size;
      body.data = nullptr;
      body.size = 0;
      // These two mean that the caller's piece is full or that the input ends partway; both are
      // normal for a body read in pieces.
      if (ec == bhttp::error::need_buffer || ec == bhttp::error::need_more) ec = {};
      if (ec) {
        bodyBroken_ = true;
        co_return std::unexpected(BodyError{BodyErrorKind::Truncated, "malformed request body: " + ec.message()});
      }
      if (got > 0) co_return got;
      if (parser.is_done()) co_return 0;
      // Input can be used up without yielding data, such as a chunk's size line. Returning 0 here
      // would be taken for the end of the body.
      if (used > 0) continue;
    }
    error_code ec;
    auto st = co_await fill(ec, kBodyReadChunk);
    if (st == ReadStatus::Eof) {
      bodyBroken_ = true;
      co_return std::unexpected(BodyError{BodyErrorKind::Truncated, "unexpected EOF"});
    }
    if (st == ReadStatus::Error) {
      bodyBroken_ = true;
      co_return std::unexpected(BodyError{BodyErrorKind::Io, ec.message()});
    }
  }
}

// Reads and drops what is left of a small body so the connection can serve
// the next request; false when the connection has to close instead.
asio::awaitable<bool> Connection::drainBody() {
  auto& parser = *parser_;
  if (parser.is_done()) co_return true;
  if (bodyBroken_) co_return false;
  if (expectContinue_ && !continueSent_) co_return false;  // the client is still waiting to send it
  // A known length over the limit is refused without reading anything. A chunked body has no known
  // length and is stopped by the running count below.
  if (auto left = parser.content_length_remaining(); left && *left > opts_.drainLimit) co_return false;
  scratch_.resize(kReadChunk);
  std::uint64_t drained = 0;
  while (!parser.is_done()) {
    auto r = co_await readBody(scratch_.data(), scratch_.size());
    if (!r) co_return false;
    drained += *r;
    if (drained > opts_.drainLimit) co_return false;
    if (*r == 0) break;
  }
  co_return parser.is_done();
}

// --- writing --------------------------------------------------------------

asio::awaitable<bool> Connection::writeAll(std::vector<asio::const_buffer>& bufs) {
  std::size_t first = 0;
  while (first < bufs.size()) {
    iovec iov[16];
    int cnt = 0;
    for (std::size_t i = first; i < bufs.size() && cnt < 16; ++i, ++cnt) {
      iov[cnt].iov_base = const_cast<void*>(bufs[i].data());
      iov[cnt].iov_len = bufs[i].size();
    }
    ssize_t w = ::writev(sock_.native_handle(), iov, cnt);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
      if (co_await waitReady(tcp::socket::wait_write)) co_return false;
      continue;
    }
    auto left = static_cast<std::size_t>(w);
    // For buffers of 100, 50 and 200 bytes and a write of 120, the first is dropped and the second
    // is advanced by 20, leaving 30. Empty buffers are dropped on the way. The caller's vector is
    // changed by this and has to be refilled before it is used again.
    while (first < bufs.size() && left >= bufs[first].size()) {
      left -= bufs[first].size();
      ++first;
    }
    if (left > 0) bufs[first] += left;
  }
  co_return true;
}

asio::awaitable<bool> Connection::sendFile(int fd, std::int64_t offset, std::int64_t length) {
  off_t off = offset;
  std::int64_t left = length;
  while (left > 0) {
    // The kernel moves off forward by what it sent, so a partial send resumes in the right place
    // and the file's own position is not used.
    ssize_t w = ::sendfile(sock_.native_handle(), fd, &off,
                           static_cast<std::size_t>(std::min<std::int64_t>(left, 1 << 30)));
    if (w > 0) {
      left -= w;
      continue;
    }
    if (w == 0) co_return false;  // the file is shorter than promised
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
    if (co_await waitReady(tcp::socket::wait_write)) co_return false;
  }
  co_return true;
}

asio::awaitable<bool> Connection::writeResponse(const Request& req, Response& res, bool keepAlive) {
  // The length is still worked out and passed to the head when the body is held back, as for HEAD.
  const bool sendBody = statusAllowsBody(res.status) && !req.isHead();
  std::uint64_t length = 0;
  if (res.segments.empty()) {
    length = res.body.size();
  } else {
    for (const auto& s : res.segments)
      length += s.fromFile ? static_cast<std::uint64_t>(s.length) : (s.view.empty() ? s.bytes.size() : s.view.size());
  }

  head_.clear();
  appendResponseHead(head_, ResponseHead{.version = req.version,
                                         .status = res.status,
                                         .headers = res.headers,
                                         .contentLength = length,
                                         .keepAlive = keepAlive,
                                         .date = currentHttpDate()});

  bufs_.clear();
  bufs_.emplace_back(head_.data(), head_.size());
  if (!sendBody || length == 0) co_return co_await writeAll(bufs_);
  if (res.segments.empty()) {
    bufs_.emplace_back(res.body.data(), res.body.size());
    co_return co_await writeAll(bufs_);
  }

  // Small file ranges are read and go out with the header in one write.
  std::int64_t fileBytes = 0;
  for (const auto& s : res.segments)
    if (s.fromFile) fileBytes += s.length;
  const bool inlineFile = fileBytes <= kSmallFile && res.file;
  if (inlineFile && fileBytes > 0) {
    // Sized once for all ranges, before bufs_ takes pointers into it: growing it later could move
    // the bytes and leave those pointers dangling.
    scratch_.resize(static_cast<std::size_t>(fileBytes));
    std::size_t at = 0;
    for (const auto& s : res.segments) {
      if (!s.fromFile) continue;
      std::int64_t done = 0;
      while (done < s.length) {
        ssize_t r = ::pread(res.file.get(), scratch_.data() + at + done, static_cast<std::size_t>(s.length - done),
                            static_cast<off_t>(s.offset + done));
        if (r < 0 && errno == EINTR) continue;
        // Nothing has been sent yet, but the range cannot be filled as announced, so the
        // connection ends without an answer.
        if (r <= 0) co_return false;
        done += r;
      }
      at += static_cast<std::size_t>(s.length);
    }
  }

  // Walks scratch_ in the same order as it was filled: file ranges of 1000 and 2000 bytes start at
  // 0 and 1000, whatever text stands between them.
  std::size_t at = 0;
  for (const auto& s : res.segments) {
    if (!s.fromFile) {
      std::string_view v = s.view.empty() ? std::string_view(s.bytes) : s.view;
      if (!v.empty()) bufs_.emplace_back(v.data(), v.size());
      continue;
    }
    if (s.length == 0) continue;
    if (inlineFile) {
      bufs_.emplace_back(scratch_.data() + at, static_cast<std::size_t>(s.length));
      at += static_cast<std::size_t>(s.length);
      continue;
    }
    if (!res.file) co_return false;
    // The head and any text gathered so far must leave before the file's bytes, which bypass
    // bufs_.
    if (!co_await writeAll(bufs_)) co_return false;
    bufs_.clear();
    if (!co_await sendFile(res.file.get(), s.offset, s.length)) co_return false;
  }
  if (!bufs_.empty() && !co_await writeAll(bufs_)) co_return false;
  co_return true;
}

asio::awaitable<void> Connection::refuse(const Rejection& r) {
  head_.clear();
  appendRefusal(head_, r.status, r.reason);
  bufs_.clear();
  bufs_.emplace_back(head_.data(), head_.size());
  co_await writeAll(bufs_);
  co_await lingeringClose();
}

// Closes our side and reads what the client still sends for a moment, so
// that the answer is not lost to a reset caused by unread input.
asio::awaitable<void> Connection::lingeringClose() {
  error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  startDeadline(kLinger);
  std::size_t total = 0;
  // The byte cap matters when input keeps coming: fill then returns without waiting, so the timer
  // gets no chance to run.
  while (total < (4u << 20)) {
    buf_.clear();
    auto st = co_await fill(ec, kReadChunk);
    if (st != ReadStatus::Ok || timedOut_) break;
    total += buf_.size();
  }
  stopDeadline();
}

// --- the connection loop --------------------------------------------------

asio::awaitable<void> Connection::run() {
  try {
    co_await serve();
  } catch (const std::exception& e) {
    logging::line("http: connection from " + remote_ + " failed: " + e.what());
  }
  // Reached after a normal end and after an exception alike. The error_code overloads keep the
  // shutdown and close from throwing when the client has already gone.
  error_code ec;
  stopDeadline();
  timer_.cancel();
  sock_.shutdown(tcp::socket::shutdown_both, ec);
  sock_.close(ec);
}

asio::awaitable<void> Connection::serve() {
  error_code ec;
  sock_.set_option(tcp::no_delay(true), ec);
  // The raw writev and sendfile calls depend on this: they must report EAGAIN when the socket is
  // full and not block the event loop's thread.
  sock_.non_blocking(true, ec);
  if (auto ep = sock_.remote_endpoint(ec); !ec) remote_ = formatEndpoint(ep);
  while (!stopping_ && co_await serveRequest()) {
  }
}

asio::awaitable<bool> Connection::serveRequest() {
  // A parser handles one message only, so each request gets a new one, while buf_ is kept.
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(opts_.headerLimit, 0xffffffffu)));
  // The parser's built-in body limit is switched off; the handler sets its own through
  // Body::setLimit.
  parser_->body_limit(boost::none);
  headBytes_ = 0;
  expectContinue_ = continueSent_ = bodyBroken_ = false;

  // Covers both the wait for the first byte and the whole head, so it also bounds how long a
  // kept-alive connection may sit unused.
  startDeadline(opts_.headerTimeout);
  bool gotAny = false;
  error_code hec = co_await readHeader(gotAny);
  stopDeadline();
  if (hec) {
    // A timeout, a stop or a client that went away gets no answer; only a head that could be
    // judged bad is refused.
    if (timedOut_ || !gotAny || hec == bhttp::error::end_of_stream || hec == asio::error::operation_aborted)
      co_return false;
    co_await refuse(hec == bhttp::error::header_limit ? kHeadTooLarge : kMalformedHead);
    co_return false;
  }

  auto& msg = parser_->get();
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.version = msg.version() >= 11 ? 11 : 10;
  req.remoteAddress = remote_;
  for (const auto& f : msg) req.headers.add(f.name_string(), f.value());

  // The check is given the version as parsed, not the one already reduced to 10 or 11 in req.
  auto framing = checkRequestHead(
      RequestHead{.target = req.target, .version = msg.version(), .headers = req.headers, .size = headBytes_},
      opts_.headerLimit);
  if (!framing) {
    co_await refuse(framing.error());
    co_return false;
  }
  req.path = std::string(framing->path);
  req.query = std::string(framing->query);
  req.contentLength = framing->contentLength;
  req.chunked = framing->chunked;
  expectContinue_ = framing->expectContinue;

  if (!parser_->is_done()) parser_->eager(true);
  Body body(*this);
  // Body lives in this coroutine's frame, so the handler must not keep the pointer past the end of
  // the request.
  req.body = &body;
  bool keepAlive = parser_->keep_alive();

  Response res;
  bool failed = false;
  try {
    co_await settings_->handler(req, res);
  } catch (const std::exception& e) {
    logging::line("http: panic serving " + remote_ + ": " + e.what());
    failed = true;
  } catch (...) {
    logging::line("http: panic serving " + remote_ + ": unknown exception");
    failed = true;
  }
  if (failed) {
    // After an exception res may be half filled, so nothing is written and the client sees the
    // connection end.
    forceClose();
    co_return false;
  }

  bool drained = co_await drainBody();
  if (!drained || res.close || stopping_ || body.tooLarge()) keepAlive = false;
  // Relaxed order is enough, as no other data is published through the flag; an answer already
  // past this point may still keep its connection.
  if (settings_->closeAfterAnswer.load(std::memory_order_relaxed)) keepAlive = false;
  if (auto c = res.headers.get("Connection"); c && iequals(trimBlanks(*c, kOws), "close")) keepAlive = false;
  if (!co_await writeResponse(req, res, keepAlive)) co_return false;
  if (!keepAlive) {
    // Input still on its way (an unread body, pipelined requests) would
    // turn our close into a reset that can destroy the answer.
    if (!drained || buf_.size() > 0) co_await lingeringClose();
    co_return false;
  }
  co_return true;
}

}  // namespace http
