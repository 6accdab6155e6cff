#include "platform/http/server.h"

#include <sys/sendfile.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>

#include "platform/http/file_responder.h"
#include "platform/http/trim.h"
#include "platform/log/log.h"

namespace http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Strand = asio::strand<asio::io_context::executor_type>;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 16 * 1024;
// Bodies are read from the socket in larger pieces: fewer system calls and
// wake-ups for a large upload.
constexpr std::size_t kBodyReadChunk = 256 * 1024;
// Files up to this size are read into memory and sent with the header in one write.
constexpr std::int64_t kSmallFile = 32 * 1024;
constexpr std::chrono::milliseconds kLinger{500};

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool validEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i)
    if (s[i] == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
      i += 2;
    }
  return true;
}

void appendNumber(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The Date header changes once a second; format it at most that often per thread.
std::string_view currentDate() {
  thread_local std::time_t cachedSecond = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    cachedSecond = now;
    cached = formatHttpDate(std::chrono::system_clock::from_time_t(now));
  }
  return cached;
}

std::string reasonPhrase(int status) {
  std::string_view r = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  if (r.empty() || r.front() == '<') return "status code " + std::to_string(status);
  return std::string(r);
}

bool bodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string formatEndpoint(const tcp::endpoint& ep) {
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

class Session;
struct ServerCore;

struct HttpServer::Impl {
  std::shared_ptr<ServerCore> core;
};

struct ServerCore : std::enable_shared_from_this<ServerCore> {
  ServerCore(asio::io_context& ioc, Handler h, ServerOptions o)
      : io(ioc), handler(std::move(h)), opts(o), strand(asio::make_strand(ioc)), acceptor(strand), graceTimer(strand) {}

  asio::io_context& io;
  Handler handler;
  ServerOptions opts;
  Strand strand;  // the acceptor and the grace timer live here
  tcp::acceptor acceptor;
  asio::steady_timer graceTimer;

  std::mutex mu;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  bool stopping = false;
  bool doneCalled = false;
  std::vector<std::function<void()>> done;

  std::size_t nextContext = 0;  // used by the accept loop only

  asio::awaitable<void> acceptLoop();
  asio::io_context& contextForNextConnection();
  void add(Session* s, std::weak_ptr<Session> w);
  void remove(Session* s);
  void finish();
  std::vector<std::shared_ptr<Session>> liveSessions();
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<ServerCore> srv, tcp::socket sock)
      : srv_(std::move(srv)), opts_(srv_->opts), sock_(std::move(sock)), timer_(sock_.get_executor()) {}
  ~Session() { srv_->remove(this); }

  asio::awaitable<void> run();
  asio::awaitable<void> serve();

  // Called on the session's strand when the server shuts down.
  void stop() {
    stopping_ = true;
    if (idle_) sock_.cancel();
  }
  void forceClose() {
    stopping_ = true;
    error_code ec;
    sock_.cancel(ec);
    sock_.shutdown(tcp::socket::shutdown_both, ec);
  }
  auto executor() { return sock_.get_executor(); }

 private:
  class Body;
  friend class Body;

  using Parser = bhttp::request_parser<bhttp::buffer_body>;

  enum class ReadStatus { Ok, Eof, Error };

  // Reads what the socket has into buf_, waiting when it has nothing.
  asio::awaitable<ReadStatus> fill(error_code& ec, std::size_t chunk = kReadChunk);
  asio::awaitable<error_code> readHeader(bool& gotAny);
  asio::awaitable<std::expected<std::size_t, BodyError>> readBody(char* p, std::size_t n);
  asio::awaitable<bool> writeAll(std::vector<asio::const_buffer>& bufs);
  asio::awaitable<bool> sendFile(int fd, std::int64_t offset, std::int64_t length);
  asio::awaitable<bool> writeResponse(const Request& req, Response& res, bool keepAlive);
  asio::awaitable<void> writeError(int status, std::string_view detail = {});
  asio::awaitable<bool> drainBody();
  asio::awaitable<void> lingeringClose();
  asio::awaitable<bool> sendContinue();

  void startHeaderDeadline();
  void stopHeaderDeadline() { deadlineActive_ = false; }
  void armTimer();
  void onTimer(error_code ec);

  std::shared_ptr<ServerCore> srv_;
  const ServerOptions& opts_;
  tcp::socket sock_;
  asio::steady_timer timer_;
  beast::flat_buffer buf_;
  std::optional<Parser> parser_;
  std::string remote_;
  std::string head_;  // response header being written
  std::string scratch_;
  std::vector<asio::const_buffer> bufs_;

  bool idle_ = false;
  bool stopping_ = false;
  bool timedOut_ = false;
  bool timerArmed_ = false;
  bool deadlineActive_ = false;
  std::chrono::steady_clock::time_point deadline_;

  // Per request.
  bool expectContinue_ = false;
  bool continueSent_ = false;
  bool bodyBroken_ = false;  // the body can't be read further: close after the answer
};

// The handler's view of the request body.
class Session::Body : public BodyReader {
 public:
  explicit Body(Session& s) : s_(s) {}
  void setLimit(std::uint64_t limit) override { limit_ = limit; }
  asio::awaitable<std::expected<std::size_t, BodyError>> read(char* buf, std::size_t size) override {
    if (tooLarge_) co_return std::unexpected(BodyError{BodyErrorKind::TooLarge, "http: request body too large"});
    if (size == 0) co_return 0;
    // Ask for one byte past the limit so that an oversized body is noticed.
    std::uint64_t room = limit_ - std::min(limit_, consumed_);
    if (room < std::numeric_limits<std::uint64_t>::max() && room + 1 < size) size = static_cast<std::size_t>(room + 1);
    auto r = co_await s_.readBody(buf, size);
    if (!r) co_return r;
    consumed_ += *r;
    if (consumed_ > limit_) {
      tooLarge_ = true;
      s_.bodyBroken_ = true;
      co_return std::unexpected(BodyError{BodyErrorKind::TooLarge, "http: request body too large"});
    }
    co_return r;
  }
  bool tooLarge() const { return tooLarge_; }

 private:
  Session& s_;
  std::uint64_t limit_ = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t consumed_ = 0;
  bool tooLarge_ = false;
};

// --- deadline -------------------------------------------------------------

void Session::startHeaderDeadline() {
  deadline_ = std::chrono::steady_clock::now() + opts_.headerTimeout;
  deadlineActive_ = true;
  armTimer();
}

void Session::armTimer() {
  // Keep-alive requests arrive well inside the window: the pending wait is
  // reused and only re-armed when it fires early.
  if (timerArmed_) return;
  timerArmed_ = true;
  timer_.expires_at(deadline_);
  timer_.async_wait([self = shared_from_this()](error_code ec) { self->onTimer(ec); });
}

void Session::onTimer(error_code ec) {
  if (ec == asio::error::operation_aborted) return;  // cancelled on purpose; whoever did it re-arms
  timerArmed_ = false;
  if (ec || !deadlineActive_) return;
  if (std::chrono::steady_clock::now() >= deadline_) {
    timedOut_ = true;
    deadlineActive_ = false;
    sock_.cancel(ec);
    return;
  }
  armTimer();
}

// --- reading --------------------------------------------------------------

asio::awaitable<Session::ReadStatus> Session::fill(error_code& ec, std::size_t chunk) {
  for (;;) {
    auto mb = buf_.prepare(chunk);
    std::size_t n = sock_.read_some(mb, ec);
    if (!ec) {
      buf_.commit(n);
      co_return ReadStatus::Ok;
    }
    if (ec == asio::error::eof) co_return ReadStatus::Eof;
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return ReadStatus::Error;
    auto [wec] = co_await sock_.async_wait(tcp::socket::wait_read, kTuple);
    if (wec) {
      ec = wec;
      co_return ReadStatus::Error;
    }
  }
}

asio::awaitable<error_code> Session::readHeader(bool& gotAny) {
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
      if (parser_->is_header_done())
        co_return parsed > opts_.headerLimit ? error_code(bhttp::error::header_limit) : error_code{};
      if (parsed + buf_.size() >= opts_.headerLimit) co_return bhttp::error::header_limit;
      if (used > 0) continue;
    }
    // Waiting for the first byte of a request: the connection counts as idle.
    idle_ = !gotAny;
    if (idle_ && stopping_) co_return asio::error::operation_aborted;
    error_code ec;
    auto st = co_await fill(ec);
    idle_ = false;
    if (st == ReadStatus::Eof) co_return bhttp::error::end_of_stream;
    if (st == ReadStatus::Error) co_return ec;
  }
}

asio::awaitable<bool> Session::sendContinue() {
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  bufs_.clear();
  bufs_.emplace_back(kContinue.data(), kContinue.size());
  co_return co_await writeAll(bufs_);
}

asio::awaitable<std::expected<std::size_t, BodyError>> Session::readBody(char* p, std::size_t n) {
  auto& parser = *parser_;
  if (bodyBroken_ && !parser.is_done())
    co_return std::unexpected(BodyError{BodyErrorKind::Truncated, "unexpected EOF"});
  if (parser.is_done()) co_return 0;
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
      body.data = p;
      body.size = n;
      error_code ec;
      std::size_t used = parser.put(buf_.data(), ec);
      buf_.consume(used);
      std::size_t got = n - body.size;
      body.data = nullptr;
      body.size = 0;
      if (ec == bhttp::error::need_buffer || ec == bhttp::error::need_more) ec = {};
      if (ec) {
        bodyBroken_ = true;
        co_return std::unexpected(BodyError{BodyErrorKind::Truncated, "malformed request body: " + ec.message()});
      }
      if (got > 0) co_return got;
      if (parser.is_done()) co_return 0;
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
asio::awaitable<bool> Session::drainBody() {
  auto& parser = *parser_;
  if (parser.is_done()) co_return true;
  if (bodyBroken_) co_return false;
  if (expectContinue_ && !continueSent_) co_return false;  // the client is still waiting to send it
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

asio::awaitable<bool> Session::writeAll(std::vector<asio::const_buffer>& bufs) {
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
      auto [ec] = co_await sock_.async_wait(tcp::socket::wait_write, kTuple);
      if (ec) co_return false;
      continue;
    }
    auto left = static_cast<std::size_t>(w);
    while (first < bufs.size() && left >= bufs[first].size()) {
      left -= bufs[first].size();
      ++first;
    }
    if (left > 0) bufs[first] += left;
  }
  co_return true;
}

asio::awaitable<bool> Session::sendFile(int fd, std::int64_t offset, std::int64_t length) {
  off_t off = offset;
  std::int64_t left = length;
  while (left > 0) {
    ssize_t w = ::sendfile(sock_.native_handle(), fd, &off,
                           static_cast<std::size_t>(std::min<std::int64_t>(left, 1 << 30)));
    if (w > 0) {
      left -= w;
      continue;
    }
    if (w == 0) co_return false;  // the file is shorter than promised
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
    auto [ec] = co_await sock_.async_wait(tcp::socket::wait_write, kTuple);
    if (ec) co_return false;
  }
  co_return true;
}

asio::awaitable<bool> Session::writeResponse(const Request& req, Response& res, bool keepAlive) {
  const bool sendBody = bodyAllowed(res.status) && !req.isHead();
  std::uint64_t length = 0;
  if (res.segments.empty()) {
    length = res.body.size();
  } else {
    for (const auto& s : res.segments)
      length += s.fromFile ? static_cast<std::uint64_t>(s.length) : (s.view.empty() ? s.bytes.size() : s.view.size());
  }

  head_.clear();
  head_ += req.version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  appendNumber(head_, static_cast<std::uint64_t>(res.status));
  head_ += ' ';
  head_ += reasonPhrase(res.status);
  head_ += "\r\n";
  bool haveDate = false;
  for (const auto& [name, value] : res.headers.fields()) {
    if (iequals(name, "Content-Length") || iequals(name, "Connection") || iequals(name, "Transfer-Encoding")) continue;
    if (iequals(name, "Date")) haveDate = true;
    head_ += name;
    head_ += ": ";
    head_ += value;
    head_ += "\r\n";
  }
  if (!haveDate) {
    head_ += "Date: ";
    head_ += currentDate();
    head_ += "\r\n";
  }
  if (bodyAllowed(res.status)) {
    head_ += "Content-Length: ";
    appendNumber(head_, length);
    head_ += "\r\n";
  }
  if (!keepAlive) head_ += "Connection: close\r\n";
  else if (req.version < 11) head_ += "Connection: keep-alive\r\n";
  head_ += "\r\n";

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
    scratch_.resize(static_cast<std::size_t>(fileBytes));
    std::size_t at = 0;
    for (const auto& s : res.segments) {
      if (!s.fromFile) continue;
      std::int64_t done = 0;
      while (done < s.length) {
        ssize_t r = ::pread(res.file.get(), scratch_.data() + at + done, static_cast<std::size_t>(s.length - done),
                            static_cast<off_t>(s.offset + done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) co_return false;
        done += r;
      }
      at += static_cast<std::size_t>(s.length);
    }
  }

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
    if (!co_await writeAll(bufs_)) co_return false;
    bufs_.clear();
    if (!co_await sendFile(res.file.get(), s.offset, s.length)) co_return false;
  }
  if (!bufs_.empty() && !co_await writeAll(bufs_)) co_return false;
  co_return true;
}

asio::awaitable<void> Session::writeError(int status, std::string_view detail) {
  std::string body = std::to_string(status) + " " + reasonPhrase(status);
  if (!detail.empty()) {
    body += ": ";
    body += detail;
  }
  head_.clear();
  head_ += "HTTP/1.1 ";
  head_ += std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
  head_ += "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: ";
  appendNumber(head_, body.size());
  head_ += "\r\n\r\n";
  head_ += body;
  bufs_.clear();
  bufs_.emplace_back(head_.data(), head_.size());
  co_await writeAll(bufs_);
}

// Closes our side and reads what the client still sends for a moment, so
// that the answer is not lost to a reset caused by unread input.
asio::awaitable<void> Session::lingeringClose() {
  error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  deadline_ = std::chrono::steady_clock::now() + kLinger;
  deadlineActive_ = true;
  timer_.cancel();  // a pending wait may be set for later than the linger period
  timerArmed_ = false;
  armTimer();
  std::size_t total = 0;
  while (total < (4u << 20)) {
    buf_.clear();
    auto st = co_await fill(ec);
    if (st != ReadStatus::Ok || timedOut_) break;
    total += buf_.size();
  }
  deadlineActive_ = false;
}

// --- the connection loop --------------------------------------------------

asio::awaitable<void> Session::run() {
  try {
    co_await serve();
  } catch (const std::exception& e) {
    logging::line("http: connection from " + remote_ + " failed: " + e.what());
  }
  error_code ec;
  deadlineActive_ = false;
  timer_.cancel();
  sock_.shutdown(tcp::socket::shutdown_both, ec);
  sock_.close(ec);
}

asio::awaitable<void> Session::serve() {
  error_code ec;
  sock_.set_option(tcp::no_delay(true), ec);
  sock_.non_blocking(true, ec);
  if (auto ep = sock_.remote_endpoint(ec); !ec) remote_ = formatEndpoint(ep);

  for (;;) {
    if (stopping_) break;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(opts_.headerLimit, 0xffffffffu)));
    parser_->body_limit(boost::none);
    expectContinue_ = continueSent_ = bodyBroken_ = false;

    startHeaderDeadline();
    bool gotAny = false;
    error_code hec = co_await readHeader(gotAny);
    stopHeaderDeadline();
    if (hec) {
      if (timedOut_ || !gotAny || hec == bhttp::error::end_of_stream || hec == asio::error::operation_aborted) break;
      if (hec == bhttp::error::header_limit) {
        co_await writeError(431);
      } else {
        co_await writeError(400);
      }
      co_await lingeringClose();
      break;
    }

    auto& msg = parser_->get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.version = msg.version() >= 11 ? 11 : 10;
    req.remoteAddress = remote_;
    int hostCount = 0, lengthCount = 0, codingCount = 0;
    std::string_view firstLength, coding;
    bool badLength = false, badExpect = false;
    for (const auto& f : msg) {
      std::string_view name = f.name_string();
      std::string_view value = f.value();
      if (iequals(name, "Host")) ++hostCount;
      else if (iequals(name, "Content-Length")) {
        // Only plain repeats of the same number are tolerated.
        std::string_view v = trimBlanks(value, kOws);
        if (v.find(',') != std::string_view::npos) badLength = true;
        if (lengthCount++ == 0) firstLength = v;
        else if (v != firstLength) badLength = true;
      } else if (iequals(name, "Transfer-Encoding")) {
        ++codingCount;
        coding = trimBlanks(value, kOws);
      } else if (iequals(name, "Expect")) {
        if (iequals(trimBlanks(value, kOws), "100-continue")) expectContinue_ = req.version >= 11;
        else badExpect = true;
      }
      req.headers.add(name, value);
    }

    int reject = 0;
    std::string_view why;
    if (msg.version() / 10 != 1) {
      reject = 505;
    } else if (badLength || (lengthCount > 0 && codingCount > 0)) {
      reject = 400;
      why = "conflicting body length";
    } else if (codingCount > 1 || (codingCount == 1 && req.version < 11)) {
      reject = 400;
      why = "invalid Transfer-Encoding";
    } else if (codingCount == 1 && !iequals(coding, "chunked")) {
      reject = 501;
      why = "unsupported transfer encoding";
    } else if (hostCount > 1 || (hostCount == 0 && req.version >= 11)) {
      reject = 400;
      why = hostCount > 1 ? "too many Host headers" : "missing required Host header";
    } else if (badExpect) {
      reject = 417;
    }

    // The request target: origin form, absolute form, or "*".
    std::string_view target = req.target;
    if (!reject) {
      if (!target.empty() && target.front() == '/') {
        // origin form
      } else if (target == "*") {
        // asterisk form: the path stays "*"
      } else if (auto p = target.find("://"); p != std::string_view::npos && p > 0) {
        auto rest = target.substr(p + 3);
        auto slash = rest.find_first_of("/?");
        target = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
      } else {
        reject = 400;
        why = "malformed request target";
      }
    }
    if (!reject) {
      auto q = target.find('?');
      req.path = std::string(target.substr(0, q));
      if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
      if (auto hash = req.path.find('#'); hash != std::string::npos) req.path.resize(hash);
      if (!validEscapes(req.path)) {
        reject = 400;
        why = "invalid URL escape";
      }
    }
    if (reject) {
      co_await writeError(reject, why);
      co_await lingeringClose();
      break;
    }

    if (parser_->content_length()) req.contentLength = *parser_->content_length();
    req.chunked = parser_->chunked();
    if (!parser_->is_done()) parser_->eager(true);
    if (parser_->is_done() || (req.contentLength && *req.contentLength == 0)) expectContinue_ = false;
    Body body(*this);
    req.body = &body;
    bool keepAlive = parser_->keep_alive();

    Response res;
    bool failed = false;
    try {
      co_await srv_->handler(req, res);
    } catch (const std::exception& e) {
      logging::line("http: panic serving " + remote_ + ": " + e.what());
      failed = true;
    } catch (...) {
      logging::line("http: panic serving " + remote_ + ": unknown exception");
      failed = true;
    }
    if (failed) {
      forceClose();
      break;
    }

    bool drained = co_await drainBody();
    if (!drained || res.close || stopping_ || body.tooLarge()) keepAlive = false;
    if (auto c = res.headers.get("Connection"); c && iequals(trimBlanks(*c, kOws), "close")) keepAlive = false;
    bool ok = co_await writeResponse(req, res, keepAlive);
    if (!ok) break;
    if (!keepAlive) {
      // Input still on its way (an unread body, pipelined requests) would
      // turn our close into a reset that can destroy the answer.
      if (!drained || buf_.size() > 0) co_await lingeringClose();
      break;
    }
  }
}

// --- server ----------------------------------------------------------------

void ServerCore::add(Session* s, std::weak_ptr<Session> w) {
  std::lock_guard lock(mu);
  sessions.emplace(s, std::move(w));
}

void ServerCore::remove(Session* s) {
  bool last = false;
  {
    std::lock_guard lock(mu);
    sessions.erase(s);
    last = stopping && sessions.empty();
  }
  if (last) finish();
}

std::vector<std::shared_ptr<Session>> ServerCore::liveSessions() {
  std::vector<std::shared_ptr<Session>> out;
  std::lock_guard lock(mu);
  for (auto& [p, w] : sessions)
    if (auto s = w.lock()) out.push_back(std::move(s));
  return out;
}

void ServerCore::finish() {
  std::vector<std::function<void()>> d;
  {
    std::lock_guard lock(mu);
    if (doneCalled) return;
    doneCalled = true;
    d.swap(done);
  }
  asio::post(strand, [self = shared_from_this()] { self->graceTimer.cancel(); });
  for (auto& f : d)
    if (f) f();
}

asio::io_context& ServerCore::contextForNextConnection() {
  const auto& all = opts.connectionContexts;
  if (all.empty()) return io;
  nextContext = (nextContext + 1) % all.size();
  return *all[nextContext];
}

asio::awaitable<void> ServerCore::acceptLoop() {
  auto self = shared_from_this();
  std::chrono::milliseconds backoff{0};
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(asio::make_strand(contextForNextConnection()), kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      {
        std::lock_guard lock(mu);
        if (stopping) co_return;
      }
      if (ec == asio::error::connection_aborted) continue;
      // Out of descriptors or memory: wait a little and try again.
      backoff = backoff.count() == 0 ? std::chrono::milliseconds{5} : std::min(backoff * 2, std::chrono::milliseconds{1000});
      logging::line("http: Accept error: " + lowerFirst(ec.message()) + "; retrying in " +
                    std::to_string(backoff.count()) + "ms");
      asio::steady_timer t(strand);
      t.expires_after(backoff);
      co_await t.async_wait(kTuple);
      continue;
    }
    backoff = std::chrono::milliseconds{0};
    auto session = std::make_shared<Session>(self, std::move(sock));
    add(session.get(), session);
    auto ex = session->executor();
    asio::co_spawn(ex, [](std::shared_ptr<Session> s) -> asio::awaitable<void> { co_await s->run(); }(std::move(session)),
                   asio::detached);
  }
}

HttpServer::HttpServer(asio::io_context& io, Handler handler, ServerOptions options)
    : impl_(std::make_shared<Impl>(Impl{std::make_shared<ServerCore>(io, std::move(handler), options)})) {}

HttpServer::~HttpServer() = default;

std::expected<void, std::string> HttpServer::listen(const std::string& port) {
  unsigned value = 0;
  auto [ptr, perr] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || perr != std::errc{} || ptr != port.data() + port.size() || value > 65535)
    return std::unexpected("listen tcp: address " + port + ": invalid port");
  auto p = static_cast<unsigned short>(value);
  auto& acc = impl_->core->acceptor;
  auto fail = [&](std::string_view op, const error_code& ec) -> std::expected<void, std::string> {
    error_code ignored;
    acc.close(ignored);
    return std::unexpected("listen tcp :" + port + ": " + std::string(op) + ": " + lowerFirst(ec.message()));
  };

  // All addresses: the IPv6 wildcard taking IPv4 too, else IPv4 alone when
  // the host has no IPv6.
  error_code ec;
  bool v6 = false;
  acc.open(tcp::v6(), ec);
  if (!ec) acc.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(tcp::endpoint(asio::ip::address_v6::any(), p), ec);
  if (!ec) {
    v6 = true;
  } else if (ec == asio::error::address_in_use || ec == asio::error::access_denied) {
    return fail("bind", ec);  // IPv4 would fail the same way
  }
  if (!v6) {
    error_code ignored;
    acc.close(ignored);
    acc.open(tcp::v4(), ec);
    if (ec) return fail("socket", ec);
    acc.set_option(tcp::acceptor::reuse_address(true), ec);
    acc.bind(tcp::endpoint(asio::ip::address_v4::any(), p), ec);
    if (ec) return fail("bind", ec);
  }
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  return {};
}

unsigned short HttpServer::boundPort() const {
  error_code ec;
  auto ep = impl_->core->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void HttpServer::start() {
  auto impl = impl_->core;
  asio::co_spawn(impl->strand, [](std::shared_ptr<ServerCore> s) -> asio::awaitable<void> { co_await s->acceptLoop(); }(impl),
                 asio::detached);
}

void HttpServer::shutdown(std::chrono::milliseconds grace, std::function<void()> done) {
  auto impl = impl_->core;
  bool empty = false;
  {
    std::lock_guard lock(impl->mu);
    if (impl->doneCalled) {
      // Already shut down: nothing is left to wait for.
      if (done) done();
      return;
    }
    impl->stopping = true;
    impl->done.push_back(std::move(done));
    empty = impl->sessions.empty();
  }
  asio::post(impl->strand, [impl, grace] {
    error_code ec;
    impl->acceptor.close(ec);
    {
      std::lock_guard lock(impl->mu);
      if (impl->doneCalled) return;
    }
    impl->graceTimer.expires_after(grace);
    impl->graceTimer.async_wait([impl](error_code tec) {
      if (tec) return;
      // Past the deadline: cut off whatever is still running.
      for (auto& s : impl->liveSessions()) asio::post(s->executor(), [s] { s->forceClose(); });
      impl->finish();
    });
  });
  for (auto& s : impl->liveSessions()) asio::post(s->executor(), [s] { s->stop(); });
  if (empty) impl->finish();
}

}  // namespace http
