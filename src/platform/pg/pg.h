// PostgreSQL access: non-blocking libpq connections driven by Asio, a pool
// shared by all threads, and transactions that roll back unless committed.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

struct pg_result;

namespace pg {

namespace asio = boost::asio;
using TimePoint = std::chrono::system_clock::time_point;

struct Error {
  // One line: libpq's text, or the server's as "ERROR: <message> (SQLSTATE <code>)".
  // Never shown to clients.
  std::string message;
  bool noRows = false;   // QueryRow found nothing
  std::string sqlState;  // five-character SQLSTATE when the server reported one
};

// One statement parameter, sent as text (NULL when empty optional).
class Param {
 public:
  Param(std::nullopt_t) {}
  Param(std::string v) : text_(std::move(v)) {}
  Param(std::string_view v) : text_(std::string(v)) {}
  Param(const char* v) : text_(std::string(v)) {}
  // Every integer type (int, std::int64_t, sizes), but not bool or char.
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Param(I v) : text_(std::to_string(v)) {}
  // Exactly bool: a pointer or a double must not turn into "t" unnoticed.
  template <std::same_as<bool> B>
  Param(B v) : text_(v ? "t" : "f") {}
  Param(TimePoint t);
  Param(const std::vector<std::string>& items);  // text[] literal, every element quoted
  // NULL when empty.
  template <class T>
  Param(const std::optional<T>& v) {
    if (v) text_ = Param(*v).text_;
  }
  const std::optional<std::string>& text() const { return text_; }

 private:
  std::optional<std::string> text_;
};

// Parses the server's timestamptz output (DateStyle ISO: "2026-12-20 06:12:42.123456+01",
// offsets "+05:30", "-08", "+00:19:32"; "infinity"). Nothing when it does not parse.
std::optional<TimePoint> parseTimestamp(std::string_view text);
// RFC 3339 in UTC with microseconds: "2026-12-20T05:12:42.123456+00:00".
std::string formatTimestamp(TimePoint t);

// A complete query result (owns the PGresult).
class Result {
 public:
  Result() = default;
  explicit Result(pg_result* r);
  Result(Result&&) noexcept;
  Result& operator=(Result&&) noexcept;
  ~Result();

  int rows() const;
  int columns() const;
  std::int64_t affected() const;  // rows affected by INSERT/UPDATE/DELETE
  std::string_view commandTag() const;  // "INSERT", "COMMIT", ...: the tag without counts
  bool isNull(int row, int col) const;
  std::string_view text(int row, int col) const;  // "" for NULL
  std::int64_t int64(int row, int col) const;
  bool boolean(int row, int col) const;
  TimePoint time(int row, int col) const;  // parses timestamptz text; the epoch when it does not parse
  std::optional<TimePoint> optTime(int row, int col) const;

 private:
  pg_result* res_ = nullptr;
};

// A row cursor over a Result: `while (rows.next()) rows.text(0) ...`.
class Rows {
 public:
  explicit Rows(Result r) : r_(std::move(r)) {}
  bool next() { return ++row_ < r_.rows(); }
  bool isNull(int col) const { return r_.isNull(row_, col); }
  std::string_view text(int col) const { return r_.text(row_, col); }
  std::int64_t int64(int col) const { return r_.int64(row_, col); }
  bool boolean(int col) const { return r_.boolean(row_, col); }
  TimePoint time(int col) const { return r_.time(row_, col); }
  std::optional<TimePoint> optTime(int col) const { return r_.optTime(row_, col); }
  int size() const { return r_.rows(); }

 private:
  Result r_;
  int row_ = -1;
};

// One row (the first of a result that has at least one).
class Row {
 public:
  explicit Row(Result r) : r_(std::move(r)) {}
  bool isNull(int col) const { return r_.isNull(0, col); }
  std::string_view text(int col) const { return r_.text(0, col); }
  std::int64_t int64(int col) const { return r_.int64(0, col); }
  bool boolean(int col) const { return r_.boolean(0, col); }
  TimePoint time(int col) const { return r_.time(0, col); }
  std::optional<TimePoint> optTime(int col) const { return r_.optTime(0, col); }

 private:
  Result r_;
};

// A statement's parameters, in order.
template <class... A>
std::vector<Param> paramList(A&&... args) {
  std::vector<Param> params;
  params.reserve(sizeof...(A));
  (params.emplace_back(std::forward<A>(args)), ...);
  return params;
}

// The first row of a statement's result; Error with noRows == true when it returned none.
inline std::expected<Row, Error> firstRow(std::expected<Result, Error> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  if (r->rows() == 0) return std::unexpected(Error{"no rows in result set", true, {}});
  return Row(std::move(*r));
}

// The statement operations shared by the pool and an open transaction.
class Querier {
 public:
  virtual ~Querier() = default;
  // Runs one statement with parameters; implementations prepare each distinct
  // statement text once per connection.
  virtual asio::awaitable<std::expected<Result, Error>> run(std::string_view sql, std::vector<Param> params) = 0;

  // Affected-row count.
  template <class... A>
  asio::awaitable<std::expected<std::int64_t, Error>> exec(std::string_view sql, A&&... args) {
    auto params = paramList(std::forward<A>(args)...);
    auto r = co_await run(sql, std::move(params));
    if (!r) co_return std::unexpected(r.error());
    co_return r->affected();
  }
  template <class... A>
  asio::awaitable<std::expected<Rows, Error>> query(std::string_view sql, A&&... args) {
    auto params = paramList(std::forward<A>(args)...);
    auto r = co_await run(sql, std::move(params));
    if (!r) co_return std::unexpected(r.error());
    co_return Rows(std::move(*r));
  }
  // Error with noRows == true when the statement returned no row.
  template <class... A>
  asio::awaitable<std::expected<Row, Error>> queryRow(std::string_view sql, A&&... args) {
    auto params = paramList(std::forward<A>(args)...);
    auto r = co_await run(sql, std::move(params));
    co_return firstRow(std::move(r));
  }
};

class Pool;
struct Connection;
struct PoolState;

// A transaction on one pooled connection. Dropped without commit, its
// connection goes back marked dirty and is rolled back before reuse.
class Tx final : public Querier {
 public:
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) noexcept;
  ~Tx() override;
  asio::awaitable<std::expected<Result, Error>> run(std::string_view sql, std::vector<Param> params) override;
  // Runs a multi-statement script as one simple query inside the transaction.
  asio::awaitable<std::expected<void, Error>> execScript(std::string_view sql);
  asio::awaitable<std::expected<void, Error>> commit();
  // Does nothing after commit.
  asio::awaitable<void> rollback();

 private:
  friend class Pool;
  Tx(std::shared_ptr<PoolState> pool, std::unique_ptr<Connection> conn);
  std::shared_ptr<PoolState> pool_;
  std::unique_ptr<Connection> conn_;
  bool done_ = false;
};

class Pool final : public Querier {
 public:
  // Parses the URL (no connection is made yet); a malformed one fails with
  // libpq's message. Connections are opened on demand, at most
  // `maxConnections`, else the URL's "pool_max_conns", else 32; the URL's
  // other "pool_..." settings are accepted and ignored. The pool must be
  // closed before its io_context goes away.
  static std::expected<std::shared_ptr<Pool>, Error> create(asio::any_io_executor ex, std::string url,
                                                           std::size_t maxConnections = 0);
  // Whether create() would accept the URL; the error is what it would say.
  static std::expected<void, Error> checkURL(std::string_view url);
  ~Pool() override;
  asio::awaitable<std::expected<Result, Error>> run(std::string_view sql, std::vector<Param> params) override;
  // Runs one statement in a pipeline with the other such statements of the
  // caller's event loop: those waiting together go out to one connection in
  // one batch, which the server runs as one implicit transaction. For short
  // read-only statements on busy paths: a slow one delays those behind it,
  // and one that fails makes the others of its batch run again. The text of
  // `sql` is not copied: it must stay valid until the call completes.
  asio::awaitable<std::expected<Result, Error>> runPipelined(std::string_view sql, std::vector<Param> params);
  template <class... A>
  asio::awaitable<std::expected<Row, Error>> queryRowPipelined(std::string_view sql, A&&... args) {
    auto params = paramList(std::forward<A>(args)...);
    auto r = co_await runPipelined(sql, std::move(params));
    co_return firstRow(std::move(r));
  }
  // The most connections it opens at once.
  std::size_t maxConnections() const;
  // Opens a connection if none is idle and runs an empty statement on it.
  asio::awaitable<std::expected<void, Error>> ping();
  asio::awaitable<std::expected<Tx, Error>> begin();
  // Runs a multi-statement script as one simple query.
  asio::awaitable<std::expected<void, Error>> execScript(std::string_view sql);
  void close();

  // For the metrics, read at any time from any thread.
  struct Stats {
    std::size_t idle = 0;
    std::size_t busy = 0;     // lent out or being opened
    std::size_t waiters = 0;  // callers waiting for a connection
  };
  Stats stats() const;
  // Called when opening a connection succeeds after failing, or fails after
  // succeeding (or first fails): once per change, on the thread that opened
  // it. Set before the pool is used.
  void onReachability(std::function<void(bool reachable, std::string_view error)> f);

 private:
  explicit Pool(std::shared_ptr<PoolState> s) : state_(std::move(s)) {}
  std::shared_ptr<PoolState> state_;
};

}  // namespace pg
