#include <atomic>
#include <charconv>
#include <deque>
#include <mutex>
#include <unordered_map>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <libpq-fe.h>

#include "platform/pg/connection.h"
#include "platform/pg/pg.h"

namespace pg {

namespace {

constexpr std::size_t kDefaultMaxConnections = 32;
// libpq waits forever without connect_timeout; a server that accepts but
// never answers must not hang start-up.
constexpr std::chrono::seconds kDefaultConnectTimeout{10};

Error closedError() { return Error{"the connection pool is closed", false, {}}; }

// What a waiting acquirer is handed: a connection, or a free slot to open
// one in, or the news that the pool closed.
struct Grant {
  std::unique_ptr<Connection> conn;
  bool closed = false;
};
using GrantHandler = asio::any_completion_handler<void(Grant)>;

// A suspended acquirer: its handler, the executor it resumes on, and work
// that keeps that event loop running while the only thing pending is this wait.
struct Waiter {
  GrantHandler handler;
  asio::any_io_executor ex;
  asio::executor_work_guard<asio::any_io_executor> work;
};

// Settings the pool takes from the URL's query (libpq rejects unknown ones).
struct UrlSettings {
  std::string conninfo;  // the URL without them
  std::optional<std::size_t> maxConnections;
};

std::expected<UrlSettings, Error> takePoolSettings(std::string_view url) {
  UrlSettings out;
  auto q = url.find('?');
  bool isUri = url.starts_with("postgres://") || url.starts_with("postgresql://");
  if (!isUri || q == std::string_view::npos) {
    out.conninfo = std::string(url);
    return out;
  }
  std::string kept;
  std::string_view query = url.substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = item.find('=');
    std::string_view key = item.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
    if (key == "pool_max_conns") {
      std::size_t n = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec != std::errc() || p != value.data() + value.size() || n == 0)
        return std::unexpected(Error{"invalid pool_max_conns: \"" + std::string(value) + "\"", false, {}});
      out.maxConnections = n;
      continue;
    }
    if (key.starts_with("pool_")) continue;  // lifetimes and health checks: not used
    if (!kept.empty()) kept += '&';
    kept += item;
  }
  out.conninfo = std::string(url.substr(0, q));
  if (!kept.empty()) {
    out.conninfo += '?';
    out.conninfo += kept;
  }
  return out;
}

}  // namespace

std::string withoutPoolSettings(std::string_view url) {
  auto settings = takePoolSettings(url);
  return settings ? settings->conninfo : std::string(url);
}

namespace {

// One statement waiting for the pipeline of its event loop.
struct PipeUnit {
  using Handler = asio::any_completion_handler<void(std::expected<Result, Error>)>;
  std::string_view sql;  // the caller's, who waits for the answer
  std::vector<Param> params;
  Handler handler;
  asio::any_io_executor ex;  // where the handler runs
  asio::executor_work_guard<asio::any_io_executor> work;
  bool prepared = false;     // its preparation went out with this batch
  std::optional<Error> prepareError;

  void finish(std::expected<Result, Error> r) {
    asio::post(ex, [h = std::move(handler), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
  }
};
using PipeUnits = std::vector<std::unique_ptr<PipeUnit>>;

// The statements of one event loop that go out together, and whether a
// pump is sending them.
struct Pipe {
  asio::any_io_executor loop;
  PipeUnits queued;
  bool pumping = false;
};

}  // namespace

struct PoolState : std::enable_shared_from_this<PoolState> {
  asio::any_io_executor ex;
  std::string conninfo;
  std::chrono::milliseconds connectTimeout{kDefaultConnectTimeout};
  std::size_t max = kDefaultMaxConnections;

  std::mutex mu;
  std::vector<std::unique_ptr<Connection>> idle;  // most recently used last
  std::size_t open = 0;                           // idle + in use + being opened
  std::deque<Waiter> waiters;
  bool closed = false;
  std::unordered_map<const asio::execution_context*, std::shared_ptr<Pipe>> pipes;
  // Whether the last connection opened (-1: none tried yet), and who is told of a change.
  std::atomic<int> reachable{-1};
  std::function<void(bool, std::string_view)> reachability;

  void opened(bool ok, std::string_view error) {
    const int now = ok ? 1 : 0;
    const int before = reachable.exchange(now, std::memory_order_relaxed);
    if (before == now || (before == -1 && ok)) return;
    if (reachability) reachability(ok, error);
  }

  ~PoolState() {
    // Only reachable once nothing uses the pool; waiters hold a reference
    // through their coroutine, so there are none left.
    idle.clear();
  }

  // Hands a grant to a waiter. A connection moves to the waiter's loop first,
  // so that whatever becomes of the handler, the connection ends on the loop
  // that watches it.
  static void complete(Waiter w, Grant g) {
    if (g.conn) g.conn->moveTo(w.ex);
    asio::post(w.ex, [h = std::move(w.handler), g = std::move(g)]() mutable { std::move(h)(std::move(g)); });
  }

  // A connection left the pool for good: its slot goes to the first waiter,
  // who opens a new connection in it.
  void discard(std::unique_ptr<Connection> c) {
    c.reset();
    std::unique_lock lk(mu);
    if (!closed && !waiters.empty()) {
      Waiter h = std::move(waiters.front());
      waiters.pop_front();
      lk.unlock();
      complete(std::move(h), Grant{});
      return;
    }
    --open;
  }

  void release(std::unique_ptr<Connection> c) {
    if (!c) return;
    if (c->broken()) return discard(std::move(c));
    if (c->inTransaction()) {
      // A dropped transaction: roll it back now, so that its locks go at once
      // and nobody else sees it.
      bool isClosed;
      {
        std::lock_guard lk(mu);
        isClosed = closed;
      }
      if (isClosed) return discard(std::move(c));
      // On the loop that watches its socket, like everything done with it.
      auto loop = c->executor();
      asio::co_spawn(loop, rollbackAndRelease(shared_from_this(), std::move(c)), asio::detached);
      return;
    }
    std::unique_lock lk(mu);
    if (closed) {
      lk.unlock();
      return discard(std::move(c));
    }
    if (!waiters.empty()) {
      Waiter h = std::move(waiters.front());
      waiters.pop_front();
      lk.unlock();
      complete(std::move(h), Grant{std::move(c)});
      return;
    }
    idle.push_back(std::move(c));
  }

  static asio::awaitable<void> rollbackAndRelease(std::shared_ptr<PoolState> self, std::unique_ptr<Connection> c) {
    auto r = co_await c->simple("ROLLBACK");
    if (!r || c->inTransaction()) {
      self->discard(std::move(c));
    } else {
      self->release(std::move(c));
    }
  }

  // The idle connection to lend to a borrower on `here`: preferably one whose
  // socket that borrower's event loop already watches. Called under `mu`.
  std::unique_ptr<Connection> takeIdle(const asio::any_io_executor& here) {
    auto pick = idle.end() - 1;
    for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
      if ((*it)->servedBy(here)) {
        pick = std::prev(it.base());
        break;
      }
    }
    auto c = std::move(*pick);
    idle.erase(pick);
    return c;
  }

  // A connection for one coroutine's exclusive use, watched by the event
  // loop that runs that coroutine.
  asio::awaitable<std::expected<std::unique_ptr<Connection>, Error>> acquire() {
    const asio::any_io_executor here = co_await asio::this_coro::executor;
    for (;;) {
      bool mayOpen = false;
      {
        std::unique_lock lk(mu);
        if (closed) co_return std::unexpected(closedError());
        if (!idle.empty()) {
          auto c = takeIdle(here);
          lk.unlock();
          if (c->idleHealthy()) {
            c->moveTo(here);
            co_return c;
          }
          // It broke while idle (server restart, terminated backend): its
          // slot is ours to open a new connection in.
          c.reset();
          mayOpen = true;
        } else if (open < max) {
          ++open;
          mayOpen = true;
        }
      }
      if (!mayOpen) {
        // Named: g++ 12 destroys a capturing lambda temporary in a co_await
        // expression twice. The pool outlives the call (its owner awaits it).
        auto wait = [this](auto handler) {
          asio::any_io_executor hex = asio::get_associated_executor(handler, ex);
          enqueue(Waiter{GrantHandler(std::move(handler)), hex, asio::make_work_guard(hex)});
        };
        Grant g = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Grant)>(wait, asio::use_awaitable);
        if (g.closed) co_return std::unexpected(closedError());
        if (g.conn) {
          g.conn->moveTo(here);
          co_return std::move(g.conn);
        }
        // A slot became free; open in it.
      }
      auto c = co_await Connection::open(here, conninfo, connectTimeout);
      opened(c.has_value(), c ? std::string_view() : std::string_view(c.error().message));
      if (c) co_return std::move(*c);
      discard(nullptr);
      co_return std::unexpected(c.error());
    }
  }

  // Queues a waiter, unless what it waits for appeared in the meantime.
  void enqueue(Waiter h) {
    std::unique_lock lk(mu);
    if (closed) {
      lk.unlock();
      return complete(std::move(h), Grant{nullptr, true});
    }
    if (!idle.empty()) {
      // Handed over without the idle check; the acquirer's next statement
      // reports a connection that broke in these microseconds.
      auto c = takeIdle(h.ex);
      lk.unlock();
      return complete(std::move(h), Grant{std::move(c)});
    }
    if (open < max) {
      ++open;
      lk.unlock();
      return complete(std::move(h), Grant{});
    }
    waiters.push_back(std::move(h));
  }

  // Queues a statement for the pipeline of `here`'s loop, starting its pump
  // when none runs.
  void enqueuePiped(const asio::any_io_executor& here, std::unique_ptr<PipeUnit> unit) {
    std::unique_lock lk(mu);
    if (closed) {
      lk.unlock();
      unit->finish(std::unexpected(closedError()));
      return;
    }
    auto& pipe = pipes[contextOf(here)];
    if (!pipe) {
      pipe = std::make_shared<Pipe>();
      pipe->loop = loopOf(here);
    }
    pipe->queued.push_back(std::move(unit));
    if (pipe->pumping) return;
    pipe->pumping = true;
    lk.unlock();
    asio::co_spawn(pipe->loop, pump(shared_from_this(), pipe), asio::detached);
  }

  // Takes what is queued into `batch` (empty; the two trade storage, so
  // that neither allocates once warm); nothing when the queue is empty, and
  // then the pump stops.
  void nextBatch(Pipe& pipe, PipeUnits& batch) {
    std::lock_guard lk(mu);
    batch.swap(pipe.queued);
    if (batch.empty()) pipe.pumping = false;
  }

  // Puts statements back in front of the queue, in their order; `units` is
  // left empty.
  void requeue(Pipe& pipe, PipeUnits& units) {
    std::unique_lock lk(mu);
    if (closed) {
      lk.unlock();
      for (auto& u : units) u->finish(std::unexpected(closedError()));
      units.clear();
      return;
    }
    pipe.queued.insert(pipe.queued.begin(), std::make_move_iterator(units.begin()), std::make_move_iterator(units.end()));
    units.clear();
  }

  static asio::awaitable<void> pump(std::shared_ptr<PoolState> self, std::shared_ptr<Pipe> pipe);

  void close() {
    std::vector<std::unique_ptr<Connection>> dropped;
    std::deque<Waiter> woken;
    PipeUnits unsent;
    {
      std::lock_guard lk(mu);
      closed = true;
      dropped.swap(idle);
      woken.swap(waiters);
      open -= dropped.size();
      for (auto& [ctx, pipe] : pipes) {
        for (auto& u : pipe->queued) unsent.push_back(std::move(u));
        pipe->queued.clear();
      }
    }
    dropped.clear();
    for (auto& h : woken) complete(std::move(h), Grant{nullptr, true});
    // Nothing waits inside the pool once it is closed.
    for (auto& u : unsent) u->finish(std::unexpected(closedError()));
  }
};

namespace {

// A connection on loan; goes back to the pool however the borrower ends.
struct Lease {
  std::shared_ptr<PoolState> pool;
  std::unique_ptr<Connection> conn;
  Lease(std::shared_ptr<PoolState> p, std::unique_ptr<Connection> c) : pool(std::move(p)), conn(std::move(c)) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() {
    if (conn) pool->release(std::move(conn));
  }
};

// What a pump keeps from one batch to the next, so that its vectors keep
// their storage.
struct BatchBuffers {
  PipeUnits batch, sent, aborted;
};

// Sends one batch (taken from `buf.batch`) and hands out its results.
// Statements aborted by an earlier failure in the batch come back for the
// next one; a connection that fails takes the batch's remaining statements
// with it.
asio::awaitable<bool> runBatch(PoolState& state, Pipe& pipe, Connection& conn, BatchBuffers& buf) {
  PipeUnits& batch = buf.batch;
  PipeUnits& sent = buf.sent;
  sent.clear();
  buf.aborted.clear();
  for (std::size_t i = 0; i < batch.size(); ++i) {
    auto q = conn.queueStatement(batch[i]->sql, batch[i]->params);
    if (q) {
      batch[i]->prepared = *q;
      sent.push_back(std::move(batch[i]));
      continue;
    }
    if (!conn.broken()) {
      batch[i]->finish(std::unexpected(q.error()));  // a parameter it cannot send
      continue;
    }
    // libpq refused: nothing of this batch goes out.
    for (auto& u : sent) u->finish(std::unexpected(q.error()));
    for (std::size_t j = i; j < batch.size(); ++j) batch[j]->finish(std::unexpected(q.error()));
    batch.clear();
    sent.clear();
    co_return false;
  }
  batch.clear();
  if (sent.empty()) co_return true;

  auto failAll = [&sent, &conn](std::size_t from, const Error& e) {
    conn.markBroken();
    for (std::size_t i = from; i < sent.size(); ++i)
      if (sent[i]) sent[i]->finish(std::unexpected(e));
  };
  if (auto q = conn.queueSync(); !q) {
    failAll(0, q.error());
    co_return false;
  }
  if (auto f = co_await conn.flush(); !f) {
    failAll(0, f.error());
    co_return false;
  }

  PipeUnits& aborted = buf.aborted;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    PipeUnit& u = *sent[i];
    if (u.prepared) {
      auto item = co_await conn.nextItem();
      if (!item) {
        failAll(i, item.error());
        co_return false;
      }
      if (item->kind != Connection::PipelineItem::Kind::Done) conn.forgetStatement(u.sql);
      if (item->kind == Connection::PipelineItem::Kind::Failed) u.prepareError = std::move(item->error);
    }
    auto item = co_await conn.nextItem();
    if (!item) {
      failAll(i, item.error());
      co_return false;
    }
    using Kind = Connection::PipelineItem::Kind;
    if (u.prepareError) {
      u.finish(std::unexpected(std::move(*u.prepareError)));
    } else if (item->kind == Kind::Done) {
      u.finish(std::move(item->result));
    } else if (item->kind == Kind::Failed) {
      u.finish(std::unexpected(std::move(item->error)));
    } else if (item->kind == Kind::Aborted) {
      aborted.push_back(std::move(sent[i]));
      continue;
    } else {
      failAll(i, Error{"the database ended a batch early", false, {}});
      co_return false;
    }
    sent[i].reset();
  }
  auto sync = co_await conn.nextItem();
  if (!sync || sync->kind != Connection::PipelineItem::Kind::Sync) {
    const Error e = sync ? Error{"the database sent more results than statements", false, {}} : sync.error();
    conn.markBroken();
    for (auto& u : aborted) u->finish(std::unexpected(e));
    co_return false;
  }
  if (!aborted.empty()) state.requeue(pipe, aborted);
  co_return true;
}

}  // namespace

asio::awaitable<void> PoolState::pump(std::shared_ptr<PoolState> self, std::shared_ptr<Pipe> pipe) {
  // The connection is borrowed like any other, for as long as statements
  // keep coming, and goes back as an ordinary one.
  Lease lease(self, nullptr);
  BatchBuffers buf;
  PipeUnits& batch = buf.batch;
  for (;;) {
    self->nextBatch(*pipe, batch);
    if (batch.empty()) break;
    if (!lease.conn) {
      auto c = co_await self->acquire();
      if (!c) {
        for (auto& u : batch) u->finish(std::unexpected(c.error()));
        batch.clear();
        continue;
      }
      lease.conn = std::move(*c);
      if (!lease.conn->enterPipelineMode()) {
        // Not expected of an idle connection.
        lease.conn->markBroken();
        self->release(std::move(lease.conn));
        for (auto& u : batch) u->finish(std::unexpected(Error{"cannot pipeline statements", false, {}}));
        batch.clear();
        continue;
      }
    }
    const bool ok = co_await runBatch(*self, *pipe, *lease.conn, buf);
    if (!ok) self->release(std::move(lease.conn));  // broken, so discarded
  }
  if (lease.conn) lease.conn->exitPipelineMode();
}

namespace {

// libpq's parse of a connection string; its error text without the line feed.
std::expected<PQconninfoOption*, Error> parseConninfo(const std::string& conninfo) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
  if (opts) return opts;
  std::string msg = err ? err : "out of memory";
  PQfreemem(err);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  return std::unexpected(Error{msg, false, {}});
}

}  // namespace

std::expected<void, Error> Pool::checkURL(std::string_view url) {
  auto settings = takePoolSettings(url);
  if (!settings) return std::unexpected(settings.error());
  auto opts = parseConninfo(settings->conninfo);
  if (!opts) return std::unexpected(opts.error());
  PQconninfoFree(*opts);
  return {};
}

std::expected<std::shared_ptr<Pool>, Error> Pool::create(asio::any_io_executor ex, std::string url,
                                                         std::size_t maxConnections) {
  auto settings = takePoolSettings(url);
  if (!settings) return std::unexpected(settings.error());
  auto parsed = parseConninfo(settings->conninfo);
  if (!parsed) return std::unexpected(parsed.error());
  PQconninfoOption* opts = *parsed;
  auto state = std::make_shared<PoolState>();
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (std::string_view(o->keyword) == "connect_timeout" && o->val) {
      // libpq's rule: whole seconds, values below 2 count as 2, 0 means no limit.
      int secs = std::atoi(o->val);
      if (secs > 0) state->connectTimeout = std::chrono::seconds(std::max(secs, 2));
    }
  }
  PQconninfoFree(opts);
  state->ex = std::move(ex);
  state->conninfo = std::move(settings->conninfo);
  if (maxConnections > 0) {
    state->max = maxConnections;
  } else if (settings->maxConnections) {
    state->max = *settings->maxConnections;
  }
  return std::shared_ptr<Pool>(new Pool(std::move(state)));
}

Pool::~Pool() { close(); }

void Pool::close() { state_->close(); }

std::size_t Pool::maxConnections() const { return state_->max; }

Pool::Stats Pool::stats() const {
  std::lock_guard lk(state_->mu);
  Stats st;
  st.idle = state_->idle.size();
  st.busy = state_->open - st.idle;
  st.waiters = state_->waiters.size();
  return st;
}

void Pool::onReachability(std::function<void(bool, std::string_view)> f) { state_->reachability = std::move(f); }

asio::awaitable<std::expected<Result, Error>> Pool::run(std::string_view sql, std::vector<Param> params) {
  // The state outlives this call even if the Pool object does not.
  auto state = state_;
  auto c = co_await state->acquire();
  if (!c) co_return std::unexpected(c.error());
  Lease lease(state, std::move(*c));
  co_return co_await lease.conn->run(sql, params);
}

asio::awaitable<std::expected<Result, Error>> Pool::runPipelined(std::string_view sql, std::vector<Param> params) {
  // The state outlives this call even if the Pool object does not.
  auto state = state_;
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  // Named: g++ 12 destroys a capturing lambda temporary in a co_await
  // expression twice.
  auto submit = [&state, &here, &sql, &params](auto handler) {
    asio::any_io_executor hex = asio::get_associated_executor(handler, here);
    auto unit = std::make_unique<PipeUnit>(PipeUnit{sql, std::move(params),
                                                    PipeUnit::Handler(std::move(handler)), hex,
                                                    asio::make_work_guard(hex), false, std::nullopt});
    state->enqueuePiped(here, std::move(unit));
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::expected<Result, Error>)>(
      submit, asio::use_awaitable);
}

asio::awaitable<std::expected<void, Error>> Pool::ping() { co_return co_await execScript(";"); }

asio::awaitable<std::expected<void, Error>> Pool::execScript(std::string_view sql) {
  // The state outlives this call even if the Pool object does not.
  auto state = state_;
  auto c = co_await state->acquire();
  if (!c) co_return std::unexpected(c.error());
  Lease lease(state, std::move(*c));
  auto r = co_await lease.conn->simple(sql);
  if (!r) co_return std::unexpected(r.error());
  co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<Tx, Error>> Pool::begin() {
  // The state outlives this call even if the Pool object does not.
  auto state = state_;
  auto c = co_await state->acquire();
  if (!c) co_return std::unexpected(c.error());
  Lease lease(state, std::move(*c));
  auto r = co_await lease.conn->simple("BEGIN");
  if (!r) co_return std::unexpected(r.error());
  co_return Tx(state, std::move(lease.conn));
}

Tx::Tx(std::shared_ptr<PoolState> pool, std::unique_ptr<Connection> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

Tx::Tx(Tx&& o) noexcept : pool_(std::move(o.pool_)), conn_(std::move(o.conn_)), done_(o.done_) {}

Tx& Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
    if (conn_) pool_->release(std::move(conn_));
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
    done_ = o.done_;
  }
  return *this;
}

Tx::~Tx() {
  // Still open: the pool rolls it back before the connection is reused.
  if (conn_) pool_->release(std::move(conn_));
}

asio::awaitable<std::expected<Result, Error>> Tx::run(std::string_view sql, std::vector<Param> params) {
  if (!conn_) co_return std::unexpected(Error{"the transaction has ended", false, {}});
  co_return co_await conn_->run(sql, params);
}

asio::awaitable<std::expected<void, Error>> Tx::execScript(std::string_view sql) {
  if (!conn_) co_return std::unexpected(Error{"the transaction has ended", false, {}});
  auto r = co_await conn_->simple(sql);
  if (!r) co_return std::unexpected(r.error());
  co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<void, Error>> Tx::commit() {
  if (!conn_) co_return std::unexpected(Error{"the transaction has ended", false, {}});
  auto r = co_await conn_->simple("COMMIT");
  // COMMIT of a failed transaction "succeeds" with the tag ROLLBACK.
  bool rolledBack = r && r->commandTag() == "ROLLBACK";
  done_ = true;
  pool_->release(std::move(conn_));
  if (!r) co_return std::unexpected(r.error());
  if (rolledBack) co_return std::unexpected(Error{"commit unexpectedly resulted in rollback", false, "25P02"});
  co_return std::expected<void, Error>{};
}

asio::awaitable<void> Tx::rollback() {
  if (done_ || !conn_) co_return;
  done_ = true;
  // A failed ROLLBACK leaves the connection broken or in a transaction; the
  // pool discards or rolls it back.
  co_await conn_->simple("ROLLBACK");
  pool_->release(std::move(conn_));
}

}  // namespace pg
