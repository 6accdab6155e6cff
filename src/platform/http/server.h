// The HTTP/1.x server: the listener, the accept loop that spreads connections
// over the event loops, and the graceful shutdown. Each connection (header
// deadline, keep-alive, 100-continue) is served by connection.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "platform/http/connection_limits.h"
#include "platform/http/message.h"

namespace http {

struct ServerOptions {
  std::chrono::milliseconds headerTimeout{10'000};
  // A body read or an answer's write that makes no progress for this long
  // ends the connection; a slow transfer that keeps moving is never cut.
  std::chrono::milliseconds ioIdleTimeout{60'000};
  std::size_t headerLimit = 1 << 20;
  // Unread request bodies up to this size are drained to keep the connection.
  std::size_t drainLimit = 256 * 1024;
  // Event loops that connections are spread over, in turn; empty: the
  // server's own. Each should be run by one thread, so that a connection's
  // work, and the database waits of its handlers, stay on that thread.
  std::vector<asio::io_context*> connectionContexts;
  // Connections served at once; none by default.
  ConnectionCaps connectionCaps;
};

class HttpServer {
 public:
  HttpServer(asio::io_context& io, Handler handler, ServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens on all local addresses at `port` (text, as configured).
  // The error text is what the log shows after "http: ".
  std::expected<void, std::string> listen(const std::string& port);
  // Binds and listens on one address (an IP literal) at `port`.
  std::expected<void, std::string> listenOn(const std::string& host, const std::string& port);
  // Port actually bound (useful with "0").
  unsigned short boundPort() const;
  // Starts accepting; returns at once. Connections run on the io_context.
  void start();
  // From now on every answer ends its connection (with "Connection: close")
  // and accepting goes on: idle connections stay open for their next
  // request, so a front server that reuses one gets an answer, not a reset.
  // The shutdown that follows closes those that got none.
  void drain();
  // Stops accepting, closes idle connections, and calls `done` once every
  // request in flight has finished or `grace` has passed.
  void shutdown(std::chrono::milliseconds grace, std::function<void()> done);

  // For the metrics, read at any time from any thread.
  struct Stats {
    std::size_t open = 0;       // connections being served
    std::uint64_t refused = 0;  // connections answered 503 over a cap since start
  };
  Stats stats() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace http
