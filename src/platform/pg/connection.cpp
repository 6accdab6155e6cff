/*
 * Drives libpq's non-blocking interface from coroutines, waiting on its socket through Asio. run()
 * and simple() send a statement, flush it and collect its results to the end. Batches take another
 * path: enterPipelineMode(), queueStatement() for each statement, queueSync(), flush(), nextItem()
 * until the sync item, then exitPipelineMode(). Two flags guard reuse: busy_ is set while results
 * are owed and broken_ after a failure that leaves the protocol state unknown. A coroutine
 * destroyed in mid-wait leaves busy_ set, so broken() reports that connection as well.
 */
#include "platform/pg/connection.h"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <libpq-fe.h>

namespace pg {

namespace {

using asio::posix::descriptor_base;
// Errors come back as values in a tuple instead of being thrown from co_await.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Beyond this many distinct statements on one connection (generated SQL),
// further ones run unnamed instead of growing the server's statement cache.
constexpr std::size_t kMaxPrepared = 1000;

// Notices ("relation already exists, skipping") are not errors; they are
// dropped rather than printed on standard error.
void ignoreNotice(void*, const char*) {}

// libpq texts end in a newline and may span lines ("\n\tIs the server
// running..."); the log wants one line.
std::string oneLine(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pendingSpace = false;
  for (char c : s) {
    if (c == '\n' || c == '\r') {
      pendingSpace = true;
      continue;
    }
    if (pendingSpace) {
      // Indentation after a line break is dropped, so "refused\n\tIs the server running" becomes
      // "refused Is the server running".
      if (c == ' ' || c == '\t') continue;
      if (!out.empty()) out += ' ';
      pendingSpace = false;
    }
    out += c;
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
  return out;
}

Error brokenError(std::string_view what, const boost::system::error_code& ec) {
  return Error{std::string(what) + ": " + ec.message(), false, {}};
}

}  // namespace

// Sockets are watched through the loop rather than through a borrower's
// strand, which ends with the borrower.
asio::any_io_executor loopOf(const asio::any_io_executor& ex) {
  // Only a strand over an io_context executor is unwrapped; any other executor is returned as it
  // is.
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
  return ex;
}

const asio::execution_context* contextOf(const asio::any_io_executor& ex) {
  // Executors are compared by the address of their context, so a strand and the plain executor of
  // one loop count as the same.
  return &asio::query(ex, asio::execution::context);
}

std::string connectionError(const pg_conn* conn) {
  std::string s = conn ? oneLine(PQerrorMessage(conn)) : std::string();
  if (s.empty()) s = "connection to the database failed";
  return s;
}

// Builds a text like "ERROR: relation does not exist (SQLSTATE 42P01)". The fields belong to the
// result, so this must run before PQclear(). Without a primary message it falls back to the
// result's whole text, then to the connection's.
Error resultError(const pg_result* res, const pg_conn* conn) {
  Error e;
  const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  if (state) e.sqlState = state;
  if (primary && *primary) {
    if (severity && *severity) e.message = std::string(severity) + ": ";
    e.message += primary;
    if (!e.sqlState.empty()) e.message += " (SQLSTATE " + e.sqlState + ")";
  } else {
    e.message = oneLine(PQresultErrorMessage(res));
    if (e.message.empty()) e.message = connectionError(conn);
  }
  return e;
}

Connection::Connection(asio::any_io_executor ex, pg_conn* conn) : conn_(conn) { sock_.emplace(std::move(ex)); }

Connection::~Connection() {
  // libpq owns the descriptor and closes it in PQfinish.
  if (sock_->is_open()) sock_->release();
  // Comes after the release above: once closed, the descriptor number can be reused, and the loop
  // must no longer be watching it.
  PQfinish(conn_);
}

asio::awaitable<std::expected<std::unique_ptr<Connection>, Error>> Connection::open(asio::any_io_executor ex,
                                                                                  const std::string& conninfo,
                                                                                  std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  ex = loopOf(ex);
  PGconn* raw = PQconnectStart(conninfo.c_str());
  if (!raw) co_return std::unexpected(Error{"out of memory while connecting to the database", false, {}});
  // From here on the object owns the libpq handle, so every early return below closes it.
  auto conn = std::make_unique<Connection>(ex, raw);
  if (PQstatus(raw) == CONNECTION_BAD) co_return std::unexpected(Error{connectionError(raw), false, {}});
  PQsetNoticeProcessor(raw, ignoreNotice, nullptr);

  asio::steady_timer deadline(ex);
  // Set once, before the loop, so the limit covers all connection steps together and not each of
  // them.
  deadline.expires_after(timeout);
  // libpq asks that the first wait be for writing, before PQconnectPoll() has been called at all.
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  for (;;) {
    if (st == PGRES_POLLING_OK) break;
    if (st == PGRES_POLLING_FAILED) co_return std::unexpected(Error{connectionError(raw), false, {}});
    // libpq may have closed the socket and opened another (next address or
    // host, SSL fallback), possibly under the same number: always re-register.
    if (conn->sock_->is_open()) conn->sock_->release();
    boost::system::error_code ec;
    conn->sock_->assign(PQsocket(raw), ec);
    if (ec) co_return std::unexpected(brokenError("connecting to the database", ec));
    auto what = st == PGRES_POLLING_READING ? descriptor_base::wait_read : descriptor_base::wait_write;
    // Whichever wait ends first cancels the other. Index 1 means the deadline won.
    auto waited = co_await (conn->sock_->async_wait(what, kUseTuple) || deadline.async_wait(kUseTuple));
    if (waited.index() == 1) co_return std::unexpected(Error{"timeout expired while connecting to the database", false, {}});
    if (auto [wec] = std::get<0>(waited); wec) co_return std::unexpected(brokenError("connecting to the database", wec));
    st = PQconnectPoll(raw);
  }
  // From now on a send may leave bytes in libpq's buffer instead of blocking, which is why each
  // send is followed by flush().
  if (PQsetnonblocking(raw, 1) != 0) co_return std::unexpected(Error{connectionError(raw), false, {}});
  // The last PQconnectPoll() may have changed the socket too, so it is registered once more before
  // regular use.
  if (conn->sock_->is_open()) conn->sock_->release();
  boost::system::error_code ec;
  conn->sock_->assign(PQsocket(raw), ec);
  if (ec) co_return std::unexpected(brokenError("connecting to the database", ec));

  // Timestamps are parsed in the ISO output style, whatever the server's default.
  const char* style = PQparameterStatus(raw, "DateStyle");
  // The server reports values such as "ISO, MDY"; only the output style in front matters here.
  if (!style || std::strncmp(style, "ISO", 3) != 0) {
    auto r = co_await conn->simple("SET DateStyle TO ISO");
    if (!r) co_return std::unexpected(r.error());
  }
  co_return conn;
}

// An unread result counts as broken, since the next statement would otherwise receive the answer
// to the previous one.
bool Connection::broken() const { return broken_ || busy_ || PQstatus(conn_) != CONNECTION_OK; }

// Anything but idle counts, including a failed transaction and the unknown state of a lost
// connection.
bool Connection::inTransaction() const { return PQtransactionStatus(conn_) != PQTRANS_IDLE; }

bool Connection::servedBy(const asio::any_io_executor& ex) {
  return contextOf(sock_->get_executor()) == contextOf(ex);
}

void Connection::moveTo(const asio::any_io_executor& ex) {
  if (servedBy(ex) || !sock_->is_open()) return;
  // A descriptor stays registered with the event loop it was opened on, so
  // the watch is dropped there and made anew on the other one.
  const int fd = sock_->release();
  // emplace() destroys the old descriptor object, which would close the socket had it not been
  // released first.
  sock_.emplace(loopOf(ex));
  boost::system::error_code ec;
  sock_->assign(fd, ec);
  if (ec) broken_ = true;  // the pool discards it on release
}

bool Connection::idleHealthy() const {
  if (broken()) return false;
  char b;
  // Peeks without blocking or consuming. An idle connection should have nothing to read: 0 means
  // the server closed it, and a positive count means it sent something unasked. Only "would block"
  // is healthy.
  ssize_t n = ::recv(PQsocket(conn_), &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

asio::awaitable<bool> Connection::wait(descriptor_base::wait_type what) {
  auto [ec] = co_await sock_->async_wait(what, kUseTuple);
  co_return !ec;
}

// Sends what libpq has buffered. PQflush() gives 0 when all is sent, 1 while bytes remain and -1
// on failure; after a 1, the loop waits for room and also takes in what the server has sent. A
// failure marks the connection broken, since part of a statement may already be out.
asio::awaitable<std::expected<void, Error>> Connection::flush() {
  for (;;) {
    int r = PQflush(conn_);
    if (r == 0) co_return std::expected<void, Error>{};
    if (r < 0 || !co_await wait(descriptor_base::wait_write) || !PQconsumeInput(conn_)) {
      broken_ = true;
      co_return std::unexpected(Error{connectionError(conn_), false, {}});
    }
  }
}

// One co_return at the end: g++ 12 builds a trap into this coroutine when
// the loop returns from inside.
asio::awaitable<bool> Connection::awaitResult() {
  bool readable = true;
  // PQgetResult() blocks while PQisBusy() is true, so callers run this before each call to it.
  // True means the next result, or the null at the end, can be taken at once.
  while (readable && PQisBusy(conn_)) {
    readable = co_await wait(descriptor_base::wait_read) && PQconsumeInput(conn_);
  }
  if (!readable) broken_ = true;
  co_return readable;
}

// Reads up to the null result that ends a command, even after an error, because libpq takes no new
// command before that. With several statements in one text, the last result is returned, or the
// first error if there was one.
asio::awaitable<std::expected<Result, Error>> Connection::collect() {
  Result last;
  std::optional<Error> err;
  for (;;) {
    const bool ready = co_await awaitResult();
    if (!ready) co_return std::unexpected(Error{connectionError(conn_), false, {}});
    PGresult* r = PQgetResult(conn_);
    if (!r) break;
    switch (PQresultStatus(r)) {
      case PGRES_COMMAND_OK:
      case PGRES_TUPLES_OK:
      case PGRES_EMPTY_QUERY:
        if (!err) {
          // The result is handed to the Result object and is therefore not cleared here, unlike in
          // the other branches.
          last = Result(r);
        } else {
          PQclear(r);
        }
        break;
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        PQclear(r);
        // The copy exchange is left unfinished, so the connection cannot carry another statement.
        broken_ = true;
        co_return std::unexpected(Error{"COPY is not supported", false, {}});
      default:
        if (!err) err = resultError(r, conn_);
        PQclear(r);
        break;
    }
  }
  // Reached only through the null result, when nothing is left to read.
  busy_ = false;
  if (err) co_return std::unexpected(std::move(*err));
  co_return last;
}

namespace {

// The parameters as libpq takes them, on the stack for the usual few.
class ParamValues {
 public:
  explicit ParamValues(std::size_t n) : n_(n) {
    if (n > small_.size()) large_.resize(n);
  }
  // Up to 8 parameters use the array and 9 or more the vector; the test must match the one in the
  // constructor.
  const char** data() { return n_ > small_.size() ? large_.data() : small_.data(); }
  int size() const { return static_cast<int>(n_); }

 private:
  std::array<const char*, 8> small_{};
  std::vector<const char*> large_;
  std::size_t n_;
};

// Text parameters travel NUL-terminated: a zero byte would silently cut the
// value, so it is refused.
std::expected<void, Error> fillParamValues(const std::vector<Param>& params, ParamValues& values) {
  const char** out = values.data();
  for (std::size_t i = 0; i < params.size(); ++i) {
    const auto& text = params[i].text();
    if (text && text->find('\0') != std::string::npos)
      return std::unexpected(Error{"parameter contains a zero byte", false, "22021"});
    // Stores a pointer into the caller's parameter, so params must outlive the send. A null
    // pointer stands for SQL NULL, which differs from an empty string.
    out[i] = text ? text->c_str() : nullptr;
  }
  return {};
}

}  // namespace

// The pointer leads into prepared_ and is void once forgetStatement() removes that entry.
const std::string* Connection::preparedName(std::string_view sql) const {
  auto it = prepared_.find(sql);
  return it == prepared_.end() ? nullptr : &it->second;
}

// A statement with a name is reused even when the cache is full; the limit holds back only new
// ones.
bool Connection::worthPreparing(const std::string* name) const { return !name && prepared_.size() < kMaxPrepared; }

std::optional<std::string> Connection::sendPrepare(std::string_view sql) {
  // Names run s1, s2 and so on. The counter never goes back, so the name of a failed or forgotten
  // statement is not given out again.
  std::string name = "s" + std::to_string(++statements_);
  const std::string text(sql);
  // With no parameter types given, the server infers them from the statement.
  if (!PQsendPrepare(conn_, name.c_str(), text.c_str(), 0, nullptr)) return std::nullopt;
  return name;
}

const std::string* Connection::remember(std::string_view sql, std::string name) {
  return &prepared_.emplace(std::string(sql), std::move(name)).first->second;
}

bool Connection::sendStatement(const std::string* name, std::string_view sql, const char* const* values, int n) {
  if (name) return PQsendQueryPrepared(conn_, name->c_str(), n, values, nullptr, nullptr, 0) == 1;
  // The view need not end in a NUL, which libpq requires, hence the copy.
  const std::string text(sql);
  // The null lengths and formats mean text parameters, and the final 0 asks for results as text.
  return PQsendQueryParams(conn_, text.c_str(), n, nullptr, values, nullptr, nullptr, 0) == 1;
}

// A statement new to this connection costs two round trips, one to prepare and one to execute;
// later runs cost one. Both arguments are references used after suspension, so the caller must
// keep them alive until the coroutine ends.
asio::awaitable<std::expected<Result, Error>> Connection::run(std::string_view sql, const std::vector<Param>& params) {
  ParamValues values(params.size());
  if (auto checked = fillParamValues(params, values); !checked) co_return std::unexpected(checked.error());

  const std::string* name = preparedName(sql);
  if (worthPreparing(name)) {
    busy_ = true;
    auto fresh = sendPrepare(sql);
    if (!fresh) {
      busy_ = false;
      co_return std::unexpected(Error{connectionError(conn_), false, {}});
    }
    if (auto f = co_await flush(); !f) co_return std::unexpected(f.error());
    if (auto r = co_await collect(); !r) co_return std::unexpected(r.error());
    // Stored only after the server has accepted the statement, so one that fails to prepare is not
    // run by name later.
    name = remember(sql, std::move(*fresh));
  }

  // Set again because collect() cleared it after the preparation.
  busy_ = true;
  if (!sendStatement(name, sql, values.data(), values.size())) {
    busy_ = false;
    co_return std::unexpected(Error{connectionError(conn_), false, {}});
  }
  if (auto f = co_await flush(); !f) co_return std::unexpected(f.error());
  co_return co_await collect();
}

// Takes no parameters and leaves the prepared statements alone. The text may hold several
// statements separated by semicolons, in which case collect() decides what is returned.
asio::awaitable<std::expected<Result, Error>> Connection::simple(std::string_view sql) {
  std::string text(sql);
  busy_ = true;
  if (!PQsendQuery(conn_, text.c_str())) {
    busy_ = false;
    co_return std::unexpected(Error{connectionError(conn_), false, {}});
  }
  if (auto f = co_await flush(); !f) co_return std::unexpected(f.error());
  co_return co_await collect();
}

bool Connection::enterPipelineMode() { return PQenterPipelineMode(conn_) == 1; }

bool Connection::exitPipelineMode() {
  // libpq refuses to leave pipeline mode while results are still unread, so a refusal here means
  // the batch was not read to its end.
  if (PQexitPipelineMode(conn_) == 1) return true;
  broken_ = true;
  return false;
}

// Returns true if a preparation was queued as well, in which case the caller must read two items
// for this statement. A batch of three statements with one new gives four items and then the sync.
// Nothing is queued when a parameter is refused.
std::expected<bool, Error> Connection::queueStatement(std::string_view sql, const std::vector<Param>& params) {
  ParamValues values(params.size());
  if (auto checked = fillParamValues(params, values); !checked) return std::unexpected(checked.error());
  const std::string* name = preparedName(sql);
  const bool prepared = worthPreparing(name);
  if (prepared) {
    auto fresh = sendPrepare(sql);
    if (!fresh) {
      broken_ = true;
      return std::unexpected(Error{connectionError(conn_), false, {}});
    }
    // Unlike in run(), the name is stored before the server has answered, so a repeat later in the
    // batch can use it. If the preparation then fails, forgetStatement() takes the entry out.
    name = remember(sql, std::move(*fresh));
  }
  busy_ = true;  // until the batch's sync point has been read
  if (!sendStatement(name, sql, values.data(), values.size())) {
    broken_ = true;
    return std::unexpected(Error{connectionError(conn_), false, {}});
  }
  return prepared;
}

void Connection::forgetStatement(std::string_view sql) {
  // Changes only the local table and sends nothing to the server.
  if (auto it = prepared_.find(sql); it != prepared_.end()) prepared_.erase(it);
}

std::expected<void, Error> Connection::queueSync() {
  // Marks the end of the batch. The server answers it with a sync result, at which nextItem()
  // clears busy_.
  if (PQpipelineSync(conn_) == 1) return {};
  broken_ = true;
  return std::unexpected(Error{connectionError(conn_), false, {}});
}

asio::awaitable<std::expected<Connection::PipelineItem, Error>> Connection::nextItem() {
  // Each statement's results end with a null result; two in a row mean
  // nothing more is coming, which cannot be while an item is owed.
  bool sawEnd = false;
  for (;;) {
    const bool ready = co_await awaitResult();
    if (!ready) co_return std::unexpected(Error{connectionError(conn_), false, {}});
    PGresult* r = PQgetResult(conn_);
    if (!r) {
      // Two statements arrive as result, null, result, null, sync. A call may thus meet one null
      // left over from the statement before, but not two.
      if (sawEnd) {
        broken_ = true;
        co_return std::unexpected(Error{"the database sent no result for a statement", false, {}});
      }
      sawEnd = true;
      continue;
    }
    PipelineItem item;
    switch (PQresultStatus(r)) {
      case PGRES_COMMAND_OK:
      case PGRES_TUPLES_OK:
      case PGRES_EMPTY_QUERY:
        item.result = Result(r);
        co_return item;
      case PGRES_PIPELINE_SYNC:
        PQclear(r);
        // Everything owed has now been read, so the connection may be used again.
        busy_ = false;
        item.kind = PipelineItem::Kind::Sync;
        co_return item;
      // The server skipped this statement because an earlier one in the batch failed. Such items
      // follow until the sync.
      case PGRES_PIPELINE_ABORTED:
        PQclear(r);
        item.kind = PipelineItem::Kind::Aborted;
        co_return item;
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        PQclear(r);
        broken_ = true;
        co_return std::unexpected(Error{"COPY is not supported", false, {}});
      default:
        // A failed statement is returned as an item, not as an error of the call: the connection
        // still works and the rest of the batch must be read.
        item.kind = PipelineItem::Kind::Failed;
        item.error = resultError(r, conn_);
        PQclear(r);
        co_return item;
    }
  }
}

}  // namespace pg
