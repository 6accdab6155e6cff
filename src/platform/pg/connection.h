// One libpq connection in non-blocking mode, driven by an Asio descriptor.
// Internal to the pool: a connection is used by one coroutine at a time.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "platform/pg/pg.h"

struct pg_conn;

namespace pg {

// The URL as libpq takes it: without the settings that only the pool reads
// ("pool_max_conns", ...); anything else unchanged.
std::string withoutPoolSettings(std::string_view url);

// libpq's connection-level error text on one line.
std::string connectionError(const pg_conn* conn);
// The error carried by a failed result: severity, primary text and SQLSTATE.
Error resultError(const pg_result* res, const pg_conn* conn);

// The event loop behind an executor (a strand's, say), and its identity.
asio::any_io_executor loopOf(const asio::any_io_executor& ex);
const asio::execution_context* contextOf(const asio::any_io_executor& ex);

struct Connection {
  Connection(asio::any_io_executor ex, pg_conn* conn);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Connects with a libpq connection string or URL; gives up after `timeout`.
  static asio::awaitable<std::expected<std::unique_ptr<Connection>, Error>> open(asio::any_io_executor ex,
                                                                                 const std::string& conninfo,
                                                                                 std::chrono::milliseconds timeout);

  // One statement with text parameters, prepared once per connection.
  asio::awaitable<std::expected<Result, Error>> run(std::string_view sql, const std::vector<Param>& params);
  // A simple query (one or more statements, no parameters); the last result.
  asio::awaitable<std::expected<Result, Error>> simple(std::string_view sql);

  // The connection cannot be used again: the link failed, or a command was
  // abandoned half way (its coroutine was destroyed while waiting).
  bool broken() const;
  // A transaction is open or aborted on the connection.
  bool inTransaction() const;
  // Cheap check before handing out an idle connection: nothing arrived while
  // it was idle (an idle server only writes when it terminates the session).
  bool idleHealthy() const;

  // Whether the socket is watched by the event loop behind `ex`.
  bool servedBy(const asio::any_io_executor& ex);
  // Moves the socket's watch to the event loop behind `ex`, so that the
  // borrower's waits complete on its own thread. Only between commands.
  void moveTo(const asio::any_io_executor& ex);
  // The event loop that watches the socket.
  asio::any_io_executor executor() { return sock_->get_executor(); }

  // --- Pipeline mode. Statements are queued without waiting for the ones
  // before them; a sync point ends a batch, which the server runs as one
  // implicit transaction: a failed statement aborts the rest of its batch.
  // Results come back in order, one item per preparation, statement and
  // sync point.
  bool enterPipelineMode();
  // Back to one statement at a time; only once every result has been read.
  bool exitPipelineMode();
  // Queues one statement, preceded by its preparation when this connection
  // has not prepared it yet; the value says whether it was. A parameter that
  // cannot be sent fails the statement alone; libpq refusing fails the
  // connection.
  std::expected<bool, Error> queueStatement(std::string_view sql, const std::vector<Param>& params);
  // Forgets a preparation that did not take effect (it failed or was aborted).
  void forgetStatement(std::string_view sql);
  std::expected<void, Error> queueSync();
  // The protocol state is no longer known: the pool discards the connection.
  void markBroken() { broken_ = true; }
  // Sends everything queued.
  asio::awaitable<std::expected<void, Error>> flush();
  struct PipelineItem {
    enum class Kind { Done, Failed, Aborted, Sync };
    Kind kind = Kind::Done;
    Result result;  // Done
    Error error;    // Failed
  };
  // The next item, waiting for it as needed; an error means the connection
  // failed.
  asio::awaitable<std::expected<PipelineItem, Error>> nextItem();

 private:
  // Statements are prepared once per connection, up to a bound; past it they
  // are sent with their text each time. Both run and queueStatement go
  // through these.
  const std::string* preparedName(std::string_view sql) const;  // null when not prepared
  bool worthPreparing(const std::string* name) const;
  // Sends the preparation under a fresh name; nothing when libpq refuses.
  std::optional<std::string> sendPrepare(std::string_view sql);
  const std::string* remember(std::string_view sql, std::string name);
  // By its prepared name when it has one, else with its text; false when
  // libpq refuses.
  bool sendStatement(const std::string* name, std::string_view sql, const char* const* values, int count);

  asio::awaitable<std::expected<Result, Error>> collect();
  asio::awaitable<bool> wait(asio::posix::descriptor_base::wait_type what);
  // Reads until PQgetResult will not block; false (and the connection
  // marked broken) when the connection fails meanwhile.
  asio::awaitable<bool> awaitResult();

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  pg_conn* conn_;
  // Always engaged; re-made when the socket moves to another event loop.
  std::optional<asio::posix::stream_descriptor> sock_;
  std::unordered_map<std::string, std::string, Hash, std::equal_to<>> prepared_;  // SQL -> statement name
  std::size_t statements_ = 0;  // names handed out: "s1", "s2", ...
  bool busy_ = false;    // a command is in flight
  bool broken_ = false;  // the protocol state is unknown
};

}  // namespace pg
