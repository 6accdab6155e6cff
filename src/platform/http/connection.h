// One accepted connection: reads request heads under a deadline, checks
// them, hands each request to the handler with its body as a stream, writes
// the answer and loops for keep-alive. Used by the server alone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "platform/http/message.h"
#include "platform/http/request_head.h"
#include "platform/http/server.h"

namespace http {

// What all connections of one server share; read-only while it runs, but
// for the drain flag.
struct ConnectionSettings {
  ConnectionSettings(Handler h, ServerOptions o) : handler(std::move(h)), options(std::move(o)) {}
  Handler handler;
  ServerOptions options;
  // Set when the server drains: every answer from then on ends its connection.
  std::atomic<bool> closeAfterAnswer{false};
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using tcp = asio::ip::tcp;
  using error_code = boost::system::error_code;

  Connection(std::shared_ptr<const ConnectionSettings> settings, tcp::socket sock);

  // Serves requests until the connection ends; never throws.
  asio::awaitable<void> run();

  // These run on the connection's executor.
  // Ends the connection once the request in progress, if any, is answered.
  void stop();
  // Ends it now, whatever it is doing.
  void forceClose();
  tcp::socket::executor_type executor() { return sock_.get_executor(); }

 private:
  class Body;
  friend class Body;

  using Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;
  enum class ReadStatus { Ok, Eof, Error };

  asio::awaitable<void> serve();
  // One request and its answer; false when the connection is to end.
  asio::awaitable<bool> serveRequest();

  // Socket.
  // Reads what the socket has into buf_, waiting when it has nothing.
  asio::awaitable<ReadStatus> fill(error_code& ec, std::size_t chunk);
  asio::awaitable<bool> writeAll(std::vector<asio::const_buffer>& bufs);
  asio::awaitable<bool> sendFile(int fd, std::int64_t offset, std::int64_t length);

  // Reading the request.
  asio::awaitable<error_code> readHeader(bool& gotAny);
  asio::awaitable<std::expected<std::size_t, BodyError>> readBody(char* p, std::size_t n);
  asio::awaitable<bool> sendContinue();
  asio::awaitable<bool> drainBody();

  // Answering.
  asio::awaitable<bool> writeResponse(const Request& req, Response& res, bool keepAlive);
  // Answers with the refusal; the connection ends after it.
  asio::awaitable<void> refuse(const Rejection& r);
  asio::awaitable<void> lingeringClose();

  // One deadline at a time: when it passes, the socket's operations are
  // cancelled and timedOut_ is set.
  void startDeadline(std::chrono::steady_clock::duration d);
  void stopDeadline() { deadlineActive_ = false; }
  void armTimer();
  void onTimer(error_code ec);

  // Per connection.
  std::shared_ptr<const ConnectionSettings> settings_;
  const ServerOptions& opts_;
  tcp::socket sock_;
  asio::steady_timer timer_;
  boost::beast::flat_buffer buf_;  // bytes read and not yet parsed
  std::string remote_;
  // Buffers reused from one answer to the next.
  std::string head_;  // response head being written
  std::string scratch_;
  std::vector<asio::const_buffer> bufs_;

  bool idle_ = false;  // waiting for the first byte of a request
  bool stopping_ = false;
  bool timedOut_ = false;
  bool timerArmed_ = false;
  bool deadlineActive_ = false;
  std::chrono::steady_clock::time_point deadline_;

  // Per request.
  std::optional<Parser> parser_;
  std::size_t headBytes_ = 0;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  bool bodyBroken_ = false;  // the body can't be read further: close after the answer
};

}  // namespace http
