// The pool, transactions and statements against a real server, and the
// notification listener. Each test program works in a database of its own,
// dropped at the end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "platform/pg/listener.h"
#include "platform/pg/pg.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono;

// The URL with its database name replaced.
std::string withDatabase(const std::string& url, const std::string& db) {
  auto scheme = url.find("://");
  auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  auto query = url.find('?');
  if (slash == std::string::npos || (query != std::string::npos && slash > query)) {
    std::size_t at = query == std::string::npos ? url.size() : query;
    return url.substr(0, at) + "/" + db + url.substr(at);
  }
  std::size_t end = query == std::string::npos ? url.size() : query;
  return url.substr(0, slash + 1) + db + url.substr(end);
}

// Picks the separator by whether a query has begun, so calls can be stacked. The value must
// already be percent-encoded, since it is appended as it stands.
std::string withParam(const std::string& url, const std::string& kv) {
  return url + (url.find('?') == std::string::npos ? "?" : "&") + kv;
}

// Runs one statement on a blocking connection; returns the error text.
std::string adminExec(const std::string& url, const std::string& sql) {
  PGconn* c = PQconnectdb(url.c_str());
  // By default libpq prints notices to stderr, such as the one from DROP SCHEMA IF EXISTS on a
  // missing schema; the empty processor drops them.
  PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
  std::string err;
  if (PQstatus(c) != CONNECTION_OK) {
    err = PQerrorMessage(c);
  } else {
    PGresult* r = PQexec(c, sql.c_str());
    // A command without rows and a query with rows report success under different codes. For
    // several statements in one string, PQexec stops at the first error and returns the last
    // result, so one check covers them all.
    if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) err = PQresultErrorMessage(r);
    PQclear(r);
  }
  // PQfinish is also due after a failed connect, because the connection object exists either way.
  PQfinish(c);
  return err;
}

// Returns the first column of the first row. A failed connect, a failed statement, no rows and a
// NULL all come back as "", so callers compare with the exact value they expect.
std::string adminValue(const std::string& url, const std::string& sql) {
  PGconn* c = PQconnectdb(url.c_str());
  std::string v;
  if (PQstatus(c) == CONNECTION_OK) {
    PGresult* r = PQexec(c, sql.c_str());
    // PQgetvalue points into the result, so the text is copied before PQclear frees it.
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0) v = PQgetvalue(r, 0, 0);
    PQclear(r);
  }
  PQfinish(c);
  return v;
}

// Creates the database before the first test and drops it after the last. The tests learn of it
// through url() alone, which stays empty when no server is configured.
class Database : public ::testing::Environment {
 public:
  // A static inside a function is built on first use, so the fixture can read it without holding
  // the environment object.
  static std::string& url() {
    static std::string u;
    return u;
  }
  void SetUp() override {
    const char* base = std::getenv("QUORVEL_TEST_DATABASE_URL");
    // Leaves url() and name_ empty: the fixture then skips its tests, and TearDown has nothing to
    // drop.
    if (!base || !*base) return;
    base_ = base;
    std::random_device rd;
    // Process ids can repeat between machines that share one server; the random part makes a clash
    // of names unlikely.
    name_ = "pg_test_" + std::to_string(getpid()) + "_" + std::to_string(rd() % 1000000);
    std::string err = adminExec(base_, "CREATE DATABASE " + name_);
    if (!err.empty()) {
      std::fprintf(stderr, "cannot create the test database: %s\n", err.c_str());
      // A configured server that cannot create the database stops the whole program, so that it
      // does not look like a skipped run.
      std::abort();
    }
    url() = withDatabase(base_, name_);
  }
  void TearDown() override {
    // The drop goes through base_, since a session cannot drop the database it is connected to.
    // FORCE ends sessions that are still open, which would otherwise make the drop fail.
    if (!name_.empty()) adminExec(base_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  }

 private:
  std::string base_, name_;
};

// The initializer registers the environment before main starts the tests. GoogleTest takes
// ownership of the object, so nothing here deletes it.
[[maybe_unused]] auto* const kDatabase = ::testing::AddGlobalTestEnvironment(new Database);

pg::TimePoint utc(int y, unsigned mo, unsigned d, int h, int mi, int s, long us = 0) {
  return pg::TimePoint(sys_days(year{y} / month{mo} / day{d}) + hours(h) + minutes(mi) + seconds(s) + microseconds(us));
}

// A free loopback port: bound, read back and closed again.
int deadPort() {
  // The port field is left at zero, which lets the kernel choose one; getsockname then reads the
  // choice back. Once the socket is closed, a connect to that port is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // Socket addresses hold the port in network byte order, while the URLs need the host's number.
  return ntohs(a.sin_port);
}

// Four threads run one io_context while the test body stays on the main thread and blocks on
// futures. Each test gets its own schema and its own pools.
class PgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping returns before any thread starts. TearDown still runs then, and finds empty
    // containers.
    if (Database::url().empty()) GTEST_SKIP() << "QUORVEL_TEST_DATABASE_URL is not set";
    // A schema of its own for every test, so that tests also repeat in one process.
    static std::atomic<int> counter{0};
    // The counter sets tests of one process apart, and the process id sets apart schemas made by
    // different processes.
    std::string schema = "t" + std::to_string(getpid()) + "_" + std::to_string(++counter);
    ASSERT_EQ(adminExec(Database::url(), "DROP SCHEMA IF EXISTS " + schema + " CASCADE; CREATE SCHEMA " + schema), "");
    // %3D is an encoded equals sign, because libpq rejects a second bare one in a URL parameter.
    // Every connection made with this URL then finds unqualified table names in the test's schema.
    // The application name lets a test count its own connections in pg_stat_activity.
    url_ = withParam(Database::url(), "options=-csearch_path%3D" + schema + "&application_name=" + schema);
    // The threads start last: a failed assertion above leaves none behind.
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    // The order matters. Pools close while the loop still runs, then the guard goes so that run()
    // can return once its work is done, and only then are the threads joined. Joining before the
    // reset would wait forever.
    for (auto& p : pools_) p->close();
    pools_.clear();
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  // An empty url means the test's own. With max 0 the size can come from pool_max_conns in the
  // URL. The pool is remembered so that TearDown closes it; on failure the test is marked failed
  // and gets nullptr.
  std::shared_ptr<pg::Pool> pool(std::size_t max = 0, std::string url = {}) {
    auto p = pg::Pool::create(io_.get_executor(), url.empty() ? url_ : url, max);
    EXPECT_TRUE(p) << p.error().message;
    if (!p) return nullptr;
    pools_.push_back(*p);
    return *p;
  }

  // Runs a coroutine on a strand of its own and waits for its value.
  template <class T>
  T sync(asio::awaitable<T> a) {
    // Blocks the calling thread until the coroutine ends, so it belongs on the test's thread and
    // not on a thread of io_. An exception thrown in the coroutine comes out of get().
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(asio::make_strand(io_), std::move(a), asio::use_future).get();
    } else {
      // The optional is engaged whenever get() returns, because the wrapper below either returns a
      // value or throws.
      return std::move(*asio::co_spawn(asio::make_strand(io_), optional(std::move(a)), asio::use_future).get());
    }
  }
  // The future needs a default-constructible value.
  template <class T>
  static asio::awaitable<std::optional<T>> optional(asio::awaitable<T> a) {
    co_return co_await std::move(a);
  }

  std::string url_;
  // Declared ahead of the guard, threads and pools: members are destroyed in reverse order, so the
  // context outlives everything that refers to it.
  asio::io_context io_{4};
  // Without the guard, run() would return as soon as the loop had nothing to do, and later
  // coroutines would find no thread.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::vector<std::shared_ptr<pg::Pool>> pools_;
};

#define ASSERT_OK(r) ASSERT_TRUE(r) << (r).error().message

TEST_F(PgTest, ExecCountsAffectedRows) {
  auto db = pool();
  ASSERT_OK(sync(db->exec("CREATE TABLE affected (id int, v text)")));
  auto ins = sync(db->exec("INSERT INTO affected VALUES ($1, $2), ($3, $4), ($5, NULL)", 1, "a", 2, "b", 3));
  ASSERT_OK(ins);
  EXPECT_EQ(*ins, 3);
  auto upd = sync(db->exec("UPDATE affected SET v = $1 WHERE id > $2", "z", 1));
  ASSERT_OK(upd);
  // Ids 2 and 3 are above 1, so two rows change.
  EXPECT_EQ(*upd, 2);
  auto none = sync(db->exec("DELETE FROM affected WHERE id = $1", 99));
  ASSERT_OK(none);
  // Matching no row is a success with a count of 0, not an error.
  EXPECT_EQ(*none, 0);
}

TEST_F(PgTest, QueryReadsTypes) {
  auto db = pool();
  // The two ends of the bigint range catch any narrowing on the way out or back. Columns 3 and 6
  // are null in two ways, one by a literal and one by a nullopt parameter.
  auto row = sync(db->queryRow("SELECT $1::text, $2::bigint, $3::bool, NULL::text, $4::bigint, $5::bool, $6::text",
                               "héllo, 'world'", std::numeric_limits<std::int64_t>::min(), true,
                               std::numeric_limits<std::int64_t>::max(), false, std::nullopt));
  ASSERT_OK(row);
  EXPECT_EQ(row->text(0), "héllo, 'world'");
  EXPECT_FALSE(row->isNull(0));
  EXPECT_EQ(row->int64(1), std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(row->boolean(2));
  EXPECT_TRUE(row->isNull(3));
  // The text of a null reads as empty, so isNull is what tells the two apart.
  EXPECT_EQ(row->text(3), "");
  EXPECT_EQ(row->int64(4), std::numeric_limits<std::int64_t>::max());
  EXPECT_FALSE(row->boolean(5));
  EXPECT_TRUE(row->isNull(6));

  // Each row gives n + 10n, hence 11, 22 and 33. next() comes before the first read, as it moves
  // onto a row.
  auto rows = sync(db->query("SELECT n, n * 10 FROM generate_series(1, $1::int) AS n ORDER BY n", 3));
  ASSERT_OK(rows);
  EXPECT_EQ(rows->size(), 3);
  std::vector<std::int64_t> got;
  while (rows->next()) got.push_back(rows->int64(0) + rows->int64(1));
  EXPECT_EQ(got, (std::vector<std::int64_t>{11, 22, 33}));

  auto empty = sync(db->query("SELECT 1 WHERE false"));
  ASSERT_OK(empty);
  // For query(), an empty result is a success without rows; queryRow() reports it as an error
  // instead.
  EXPECT_FALSE(empty->next());
}

// Past the few parameters kept on the stack, on both paths a statement takes.
TEST_F(PgTest, ManyParametersKeepTheirPlaces) {
  auto db = pool(1);
  // concat_ws leaves nulls out, so a null tenth parameter shows as "i,k" in the first column. The
  // second column proves that it was the tenth that arrived as null.
  const std::string sql =
      "SELECT concat_ws(',', $1::text, $2::text, $3::text, $4::text, $5::text, $6::text, $7::text, $8::text, "
      "$9::text, $10::text, $11::text), $10::text IS NULL";
  auto plain = sync(db->queryRow(sql, "a", "b", "c", "d", "e", "f", "g", "h", "i", std::nullopt, "k"));
  ASSERT_OK(plain);
  EXPECT_EQ(plain->text(0), "a,b,c,d,e,f,g,h,i,k");
  EXPECT_TRUE(plain->boolean(1));
  // The last argument is two bytes long, a letter and a zero byte. It must be refused as a whole,
  // not cut at the zero and sent as "k".
  auto piped = sync(db->queryRowPipelined(sql, "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", std::string("k\0", 2)));
  ASSERT_FALSE(piped);
  EXPECT_EQ(piped.error().sqlState, "22021");
  // The same SQL on the same single connection must work right after the refused call.
  piped = sync(db->queryRowPipelined(sql, "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"));
  ASSERT_OK(piped);
  EXPECT_EQ(piped->text(0), "a,b,c,d,e,f,g,h,i,j,k");
  EXPECT_FALSE(piped->boolean(1));
}

TEST_F(PgTest, TimeRoundTripsInSessionZones) {
  auto db = pool(1);
  struct Case {
    const char* zone;
    pg::TimePoint t;
    const char* offset;  // how the server writes it in that zone
  };
  // The cases cover offsets with minutes, negative ones, and Amsterdam in 1900, whose local time
  // was 19 minutes and 32 seconds ahead of UTC.
  const Case cases[] = {
      {"UTC", utc(2026, 12, 20, 5, 12, 42, 123456), "+00"},
      {"Europe/Berlin", utc(2026, 12, 20, 5, 12, 42, 123456), "+01"},
      {"Asia/Kolkata", utc(2026, 12, 20, 5, 12, 42, 1), "+05:30"},
      {"Asia/Kathmandu", utc(2026, 6, 1, 23, 59, 59, 999999), "+05:45"},
      {"America/Los_Angeles", utc(2026, 12, 20, 5, 12, 42), "-08"},
      {"America/St_Johns", utc(1969, 7, 20, 20, 17, 40, 500000), "-02:30"},
      {"Europe/Amsterdam", utc(1900, 1, 1, 12, 0, 0, 250), "+00:19:32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    auto tx = sync(db->begin());
    ASSERT_OK(tx);
    // SET LOCAL lasts until the transaction ends, so the rollback at the end of each round
    // restores the zone for the next. It also needs the transaction to keep both statements on one
    // connection.
    ASSERT_OK(sync(tx->exec(std::string("SET LOCAL TIME ZONE '") + c.zone + "'")));
    auto row = sync(tx->queryRow("SELECT $1::timestamptz, $1::timestamptz::text, NULL::timestamptz", c.t));
    ASSERT_OK(row);
    // Checks the server's own rendering first: had the zone not taken effect, the comparisons
    // below would pass without testing the offset.
    EXPECT_TRUE(std::string(row->text(1)).ends_with(c.offset)) << row->text(1);
    EXPECT_EQ(row->time(0), c.t) << row->text(0);
    EXPECT_EQ(row->optTime(0), c.t);
    // optTime gives nullopt for a null, where time() has no way to say so.
    EXPECT_EQ(row->optTime(2), std::nullopt);
    sync(tx->rollback());
  }
}

TEST_F(PgTest, TextArrayParamKeepsEveryElement) {
  auto db = pool();
  // Each element holds something that has a meaning in an array literal or could be lost on the
  // way: quotes, backslashes, commas, braces, outer spaces, a line break, or nothing at all.
  const std::vector<std::string> items = {"plain",     R"(with "quotes")", R"(back\slash)", R"(\")", "a,b",
                                          "",          "{braces}",         "NULL",          " spaced ",
                                          "ünï cödé", "line\nbreak"};
  // WITH ORDINALITY numbers the elements, so sorting by n gives back the order of the array.
  auto rows = sync(db->query("SELECT x, x IS NULL FROM unnest($1::text[]) WITH ORDINALITY AS u(x, n) ORDER BY n", items));
  ASSERT_OK(rows);
  std::vector<std::string> got;
  while (rows->next()) {
    // The element spelled NULL must arrive as text, not as a null.
    EXPECT_FALSE(rows->boolean(1));
    got.emplace_back(rows->text(0));
  }
  EXPECT_EQ(got, items);

  // An empty vector is an array with no elements, which has cardinality 0; a null array would have
  // a null cardinality.
  auto none = sync(db->queryRow("SELECT cardinality($1::text[])", std::vector<std::string>{}));
  ASSERT_OK(none);
  EXPECT_EQ(none->int64(0), 0);
}

TEST_F(PgTest, ErrorsCarryStateAndNoRowsIsDistinct) {
  auto db = pool(1);
  ASSERT_OK(sync(db->exec("CREATE TABLE uniq (k text PRIMARY KEY)")));
  ASSERT_OK(sync(db->exec("INSERT INTO uniq VALUES ($1)", "a")));

  auto missing = sync(db->queryRow("SELECT k FROM uniq WHERE k = $1", "nope"));
  ASSERT_FALSE(missing);
  // The statement itself succeeded, so a flag of its own marks the missing row and callers need
  // not look at a SQLSTATE.
  EXPECT_TRUE(missing.error().noRows);

  struct Case {
    const char* sql;
    // A std::string rather than a C string, because one case holds a zero byte: 4 + 1 + 4 = 9
    // bytes.
    std::string param;
    const char* state;
  };
  // In order: a duplicate key, a syntax error, an unknown table, text that is no integer, and a
  // byte that the server's text cannot hold.
  const Case cases[] = {
      {"INSERT INTO uniq VALUES ($1)", "a", "23505"},
      {"SELEC $1", "x", "42601"},
      {"SELECT k FROM no_such_table WHERE k = $1", "x", "42P01"},
      {"SELECT $1::int", "not a number", "22P02"},
      {"SELECT $1::text", std::string("zero\0byte", 9), "22021"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = sync(db->queryRow(c.sql, c.param));
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().noRows);
    EXPECT_EQ(r.error().sqlState, c.state);
    EXPECT_FALSE(r.error().message.empty());
    // The server's error text may span lines, but the message handed on must be a single one.
    EXPECT_EQ(r.error().message.find('\n'), std::string::npos) << r.error().message;
  }
  // The connection is still usable after the errors.
  auto ok = sync(db->queryRow("SELECT count(*) FROM uniq"));
  ASSERT_OK(ok);
  // Only the first insert counts; the duplicate left no second row.
  EXPECT_EQ(ok->int64(0), 1);
}

TEST_F(PgTest, FailedPrepareIsRetriedOnNextUse) {
  auto db = pool(1);  // one connection: the second attempt meets the same statement cache
  // Both attempts use the identical SQL text, so a statement cache keyed by text would find the
  // first failure again if it had kept it.
  const char* sql = "SELECT count(*) FROM appears_later WHERE id > $1";
  auto before = sync(db->queryRow(sql, 0));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().sqlState, "42P01");
  ASSERT_OK(sync(db->exec("CREATE TABLE appears_later (id int)")));
  auto after = sync(db->queryRow(sql, 0));
  ASSERT_OK(after);
  EXPECT_EQ(after->int64(0), 0);
}

TEST_F(PgTest, CommittedTransactionIsVisible) {
  auto db = pool();
  ASSERT_OK(sync(db->exec("CREATE TABLE committed (id int)")));
  auto tx = sync(db->begin());
  ASSERT_OK(tx);
  ASSERT_OK(sync(tx->exec("INSERT INTO committed VALUES ($1)", 1)));
  auto inside = sync(tx->queryRow("SELECT count(*) FROM committed"));
  ASSERT_OK(inside);
  EXPECT_EQ(inside->int64(0), 1);
  // The transaction holds one connection, so this runs on another and must not see the uncommitted
  // row.
  auto outside = sync(db->queryRow("SELECT count(*) FROM committed"));
  ASSERT_OK(outside);
  EXPECT_EQ(outside->int64(0), 0);

  ASSERT_OK(sync(tx->commit()));
  auto after = sync(db->queryRow("SELECT count(*) FROM committed"));
  ASSERT_OK(after);
  EXPECT_EQ(after->int64(0), 1);

  // Nothing more runs on a finished transaction; rollback after commit does nothing.
  EXPECT_FALSE(sync(tx->exec("INSERT INTO committed VALUES (2)")));
  // Had this undone anything, the count below would drop from 1 to 0.
  sync(tx->rollback());
  auto still = sync(db->queryRow("SELECT count(*) FROM committed"));
  ASSERT_OK(still);
  EXPECT_EQ(still->int64(0), 1);
}

TEST_F(PgTest, RollbackDiscardsWork) {
  auto db = pool();
  ASSERT_OK(sync(db->exec("CREATE TABLE rolled (id int)")));
  auto tx = sync(db->begin());
  ASSERT_OK(tx);
  ASSERT_OK(sync(tx->exec("INSERT INTO rolled VALUES (1)")));
  sync(tx->rollback());
  // Reporting success here would tell the caller that discarded work had been saved.
  EXPECT_FALSE(sync(tx->commit()));
  auto n = sync(db->queryRow("SELECT count(*) FROM rolled"));
  ASSERT_OK(n);
  EXPECT_EQ(n->int64(0), 0);
}

TEST_F(PgTest, CommitOfFailedTransactionIsAnError) {
  auto db = pool();
  ASSERT_OK(sync(db->exec("CREATE TABLE half (id int PRIMARY KEY)")));
  auto tx = sync(db->begin());
  ASSERT_OK(tx);
  ASSERT_OK(sync(tx->exec("INSERT INTO half VALUES (1)")));
  // The duplicate key aborts the whole transaction, including the good insert before it.
  EXPECT_FALSE(sync(tx->exec("INSERT INTO half VALUES (1)")));
  // The server answers COMMIT in an aborted transaction with a plain ROLLBACK and no error, so
  // commit() has to report the failure itself.
  EXPECT_FALSE(sync(tx->commit()));
  auto n = sync(db->queryRow("SELECT count(*) FROM half"));
  ASSERT_OK(n);
  EXPECT_EQ(n->int64(0), 0);
}

// The transaction of a dropped Tx object must be gone before the
// connection serves anyone else, whether or not a statement failed in it.
TEST_F(PgTest, DroppedTransactionIsRolledBackBeforeReuse) {
  for (bool failStatement : {false, true}) {
    SCOPED_TRACE(failStatement ? "after a failing statement" : "after a good statement");
    // With a single connection, the count after the block has to run on the one that the dropped
    // transaction used.
    auto db = pool(1);
    // Both rounds share the test's schema, so the second finds the table already there.
    ASSERT_OK(sync(db->exec("CREATE TABLE IF NOT EXISTS dropped (id int)")));
    {
      auto tx = sync(db->begin());
      ASSERT_OK(tx);
      ASSERT_OK(sync(tx->exec("INSERT INTO dropped VALUES (1)")));
      if (failStatement) {
        EXPECT_FALSE(sync(tx->exec("SELECT 1/0")));
      }
    }
    auto n = sync(db->queryRow("SELECT count(*) FROM dropped"));
    ASSERT_OK(n);
    EXPECT_EQ(n->int64(0), 0);
    // Two statements on the pool are two transactions, not one left open.
    auto a = sync(db->queryRow("SELECT txid_current()"));
    auto b = sync(db->queryRow("SELECT txid_current()"));
    ASSERT_OK(a);
    ASSERT_OK(b);
    EXPECT_NE(a->int64(0), b->int64(0));
  }
}

TEST_F(PgTest, DroppedTransactionReleasesItsLocksAtOnce) {
  auto db = pool(2);
  ASSERT_OK(sync(db->exec("CREATE TABLE locked (id int PRIMARY KEY)")));
  ASSERT_OK(sync(db->exec("INSERT INTO locked VALUES (1)")));
  {
    auto tx = sync(db->begin());
    ASSERT_OK(tx);
    ASSERT_OK(sync(tx->query("SELECT id FROM locked WHERE id = 1 FOR UPDATE")));
  }
  // The other connection waits for the lock; it only gets it if the dropped
  // transaction is rolled back without anyone reusing its connection.
  auto tx = sync(db->begin());
  ASSERT_OK(tx);
  // Bounds the wait: if the first transaction kept its lock, the query would fail after 20 seconds
  // instead of hanging.
  ASSERT_OK(sync(tx->exec("SET LOCAL lock_timeout = '20s'")));
  auto r = sync(tx->query("SELECT id FROM locked WHERE id = 1 FOR UPDATE"));
  ASSERT_OK(r);
  ASSERT_OK(sync(tx->commit()));
}

TEST_F(PgTest, ScriptIsAllOrNothing) {
  auto db = pool();
  // The two tables are created before the unknown column fails with 42703, so the check has
  // something to undo.
  auto bad = sync(db->execScript("CREATE TABLE script_a (id int); CREATE TABLE script_b (id int); SELECT nosuch;"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().sqlState, "42703");
  // to_regclass returns null for an unknown table where a cast to regclass would raise an error.
  auto gone = sync(db->queryRow("SELECT to_regclass('script_a') IS NULL AND to_regclass('script_b') IS NULL"));
  ASSERT_OK(gone);
  EXPECT_TRUE(gone->boolean(0));

  // Creating script_a again only raises a notice, which must not be taken for a failure of the
  // script.
  ASSERT_OK(sync(db->execScript("CREATE TABLE script_a (id int);\nCREATE TABLE IF NOT EXISTS script_a (id int);\n"
                                "INSERT INTO script_a VALUES (1), (2);")));
  auto n = sync(db->queryRow("SELECT count(*) FROM script_a"));
  ASSERT_OK(n);
  EXPECT_EQ(n->int64(0), 2);
}

TEST_F(PgTest, PingReportsReachability) {
  auto good = pool();
  EXPECT_TRUE(sync(good->ping()));

  auto dead = pool(0, "postgres://postgres@127.0.0.1:" + std::to_string(deadPort()) + "/x?sslmode=disable");
  auto r = sync(dead->ping());
  ASSERT_FALSE(r);
  // The message must name the host that could not be reached, and fit on one line.
  EXPECT_NE(r.error().message.find("127.0.0.1"), std::string::npos) << r.error().message;
  EXPECT_EQ(r.error().message.find('\n'), std::string::npos) << r.error().message;
  // The failed attempt gave its slot back: a second ping tries again.
  EXPECT_FALSE(sync(dead->ping()));

  // libpq moves on to the next host on a new socket, which the wait must follow.
  std::string url = url_;
  auto hostStart = url.find('@') != std::string::npos ? url.find('@') + 1 : url.find("://") + 3;
  url.insert(hostStart, "127.0.0.1:" + std::to_string(deadPort()) + ",");
  auto second = pool(0, url);
  auto r2 = sync(second->ping());
  EXPECT_TRUE(r2) << r2.error().message;
}

TEST_F(PgTest, ConnectGivesUpAfterTimeout) {
  // Accepts TCP connections (the kernel's backlog) but never answers.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // No accept follows. The kernel completes the TCP handshake by itself, so the connect succeeds
  // and the wait for the server's first reply is what has to time out.
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // connect_timeout is in seconds and bounds the ping, which would otherwise have no end.
  auto silent = pool(0, "postgres://postgres@127.0.0.1:" + std::to_string(ntohs(a.sin_port)) +
                            "/x?sslmode=disable&connect_timeout=2");
  auto r = sync(silent->ping());
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("timeout"), std::string::npos) << r.error().message;
}

TEST_F(PgTest, MalformedUrlFailsCreate) {
  // Four separate faults: an unclosed IPv6 bracket, an option that libpq does not know, a pool
  // size that is no number, and a keyword without a value. create() itself must report each,
  // rather than the first use of the pool.
  for (const char* url : {"postgres://[::1/db", "postgres://h/db?no_such_option=1", "postgres://h/db?pool_max_conns=x",
                          "host=h port"}) {
    SCOPED_TRACE(url);
    auto p = pg::Pool::create(io_.get_executor(), url);
    ASSERT_FALSE(p);
    EXPECT_FALSE(p.error().message.empty());
    EXPECT_NE(p.error().message.back(), '\n');
  }
}

// Coroutines on many strands and four threads share a pool of three.
TEST_F(PgTest, ManyCoroutinesShareASmallPool) {
  // Passing max 0 leaves the limit to the URL, so this also tests that pool_max_conns is read.
  auto db = pool(0, withParam(url_, "pool_max_conns=3"));
  ASSERT_OK(sync(db->exec("CREATE TABLE crowd (id int)")));
  std::atomic<int> maxSeen{0};

  // A static function takes its arguments by value into the coroutine's frame. A lambda's captures
  // would live in the lambda object, which may be gone when the coroutine resumes.
  struct Worker {
    static asio::awaitable<bool> run(std::shared_ptr<pg::Pool> db, int i, std::atomic<int>* maxSeen) {
      // Even numbers run a transaction and odd ones a single statement, so both ways of borrowing
      // compete for the connections.
      if (i % 2 == 0) {
        auto tx = co_await db->begin();
        if (!tx) co_return false;
        if (!co_await tx->exec("INSERT INTO crowd VALUES ($1)", i)) co_return false;
        // Asks the server how many sessions carry this test's application name, the asking one
        // included; the pool's own bookkeeping is not relied on.
        auto seen = co_await tx->queryRow(
            "SELECT count(*) FROM pg_stat_activity "
            "WHERE datname = current_database() AND application_name = current_setting('application_name')");
        if (!seen) co_return false;
        int n = static_cast<int>(seen->int64(0));
        // Raises the shared maximum without a lock. A failed exchange loads the current value into
        // m, and the loop ends once that is at least n or n has been stored.
        for (int m = maxSeen->load(); n > m && !maxSeen->compare_exchange_weak(m, n);) {
        }
        co_return static_cast<bool>(co_await tx->commit());
      }
      // The short sleep keeps the connection in use, so that other workers have to queue.
      auto row = co_await db->queryRow("SELECT $1::bigint * 2, pg_sleep(0.001)", i);
      co_return row && row->int64(0) == 2 * i;
    }
  };
  std::vector<std::future<bool>> done;
  for (int i = 0; i < 200; ++i)
    done.push_back(asio::co_spawn(asio::make_strand(io_), Worker::run(db, i, &maxSeen), asio::use_future));
  int ok = 0;
  // Adds each true as 1. Every future is collected before the counts are checked, so no worker is
  // still running then.
  for (auto& f : done) ok += f.get();
  EXPECT_EQ(ok, 200);
  EXPECT_LE(maxSeen.load(), 3);
  auto n = sync(db->queryRow("SELECT count(*) FROM crowd"));
  ASSERT_OK(n);
  // The even numbers from 0 to 198 make 100 inserts.
  EXPECT_EQ(n->int64(0), 100);
}

TEST_F(PgTest, BrokenConnectionsAreReplaced) {
  auto db = pool(1);
  // Broken while in use: the statement fails, the next one gets a new connection.
  auto first = sync(db->queryRow("SELECT pg_backend_pid()"));
  ASSERT_OK(first);
  // The backend ends itself while running the statement, so no normal reply arrives and exec()
  // must fail.
  EXPECT_FALSE(sync(db->exec("SELECT pg_terminate_backend(pg_backend_pid())")));
  auto second = sync(db->queryRow("SELECT pg_backend_pid()"));
  ASSERT_OK(second);
  EXPECT_NE(second->int64(0), first->int64(0));

  // Broken while idle: noticed before the connection is handed out.
  std::string pid = std::to_string(second->int64(0));
  ASSERT_EQ(adminExec(Database::url(), "SELECT pg_terminate_backend(" + pid + ")"), "");
  // Terminating only sends a signal. Waiting until the backend has left the view makes sure that
  // the pool meets a connection that is already dead.
  while (adminValue(Database::url(), "SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid) != "0") {
    std::this_thread::sleep_for(milliseconds(10));
  }
  auto third = sync(db->queryRow("SELECT pg_backend_pid()"));
  ASSERT_OK(third);
  EXPECT_NE(third->int64(0), second->int64(0));
}

TEST_F(PgTest, CloseEndsThePool) {
  auto db = pool(1);
  ASSERT_OK(sync(db->exec("CREATE TABLE closing (id int)")));
  // The transaction has to begin before close(), as begin() is refused afterwards.
  auto tx = sync(db->begin());
  ASSERT_OK(tx);
  db->close();
  // A transaction in progress finishes on its connection...
  ASSERT_OK(sync(tx->exec("INSERT INTO closing VALUES (1)")));
  ASSERT_OK(sync(tx->commit()));
  // ...but nothing new is handed out.
  EXPECT_FALSE(sync(db->exec("SELECT 1")));
  EXPECT_FALSE(sync(db->ping()));
  EXPECT_FALSE(sync(db->begin()));
  // Reads over a connection of its own, since the pool no longer serves any; url_ still selects
  // the test's schema.
  EXPECT_EQ(adminValue(url_, "SELECT count(*) FROM closing"), "1");
}

// Each event loop below is run by one thread, as the service runs them. A
// connection serves whichever loop borrows it: its waits must not depend on
// the loop that opened it or lent it last, which may be busy for long.
TEST_F(PgTest, ConnectionsFollowTheLoopThatBorrowsThem) {
  // The threads are declared last, so they start when both contexts and guards exist. The
  // destructor stops and joins them even when a failed assertion leaves the test early.
  struct Loops {
    asio::io_context a{1}, b{1};
    asio::executor_work_guard<asio::io_context::executor_type> workA = asio::make_work_guard(a),
                                                               workB = asio::make_work_guard(b);
    std::thread ta{[this] { a.run(); }}, tb{[this] { b.run(); }};
    ~Loops() {
      workA.reset();
      workB.reset();
      a.stop();
      b.stop();
      ta.join();
      tb.join();
    }
  } loops;
  asio::io_context& a = loops.a;
  asio::io_context& b = loops.b;
  // One connection only: both loops have to be served by the same one.
  auto db = pool(1);

  // Keeps a loop's only thread busy until released.
  struct Block {
    std::promise<void> release;
    // A shared future can be copied into the posted handler, which then needs no reference to this
    // object.
    std::shared_future<void> released = release.get_future().share();
    // Returns only once the handler is running, so the loop is known to be busy when the caller
    // goes on.
    void hold(asio::io_context& io) {
      std::promise<void> entered;
      asio::post(io, [f = released, &entered] {
        entered.set_value();
        f.wait();
      });
      entered.get_future().wait();
    }
  };
  // The optional in the result type is there because the future needs a default-constructible
  // value; an empty one stands for a failed statement.
  auto on = [](asio::io_context& io, asio::awaitable<std::optional<pg::Row>> task) {
    return asio::co_spawn(asio::make_strand(io), std::move(task), asio::use_future);
  };
  struct Q {
    static asio::awaitable<std::optional<pg::Row>> pid(std::shared_ptr<pg::Pool> db) {
      auto r = co_await db->queryRow("SELECT pg_backend_pid()");
      if (!r) co_return std::nullopt;
      co_return std::move(*r);
    }
    // Holds the only connection until `go`, then commits.
    static asio::awaitable<std::optional<pg::Row>> holdThenPid(std::shared_ptr<pg::Pool> db,
                                                               std::shared_future<void> go) {
      auto tx = co_await db->begin();
      if (!tx) co_return std::nullopt;
      auto r = co_await tx->queryRow("SELECT pg_backend_pid()");
      // Polls with a timer instead of waiting on the future directly, which would block the loop's
      // only thread and everything else on it.
      while (go.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
        co_await t.async_wait(asio::use_awaitable);
      }
      // The commit gives the connection back, so it comes last.
      if (!r || !co_await tx->commit()) co_return std::nullopt;
      co_return std::move(*r);
    }
  };

  // Opened on a, lent idle to b while a is busy.
  auto first = on(a, Q::pid(db)).get();
  ASSERT_TRUE(first);
  {
    Block busyA;
    busyA.hold(a);
    auto onB = on(b, Q::pid(db));
    // A bounded wait turns a wrong dependency on a into a failed test instead of a hang. Loop a is
    // released before the result is judged, so it is free whatever the outcome.
    const bool done = onB.wait_for(seconds(10)) == std::future_status::ready;
    busyA.release.set_value();
    ASSERT_TRUE(done) << "the query on b waited for a";
    auto r = onB.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->int64(0), first->int64(0));  // the same connection
  }

  // Handed from b, on release, to a waiter on a while b is busy.
  {
    std::promise<void> go;
    auto holder = on(b, Q::holdThenPid(db, go.get_future().share()));
    // Gives the holder time to take the only connection, so that the waiter started next has to
    // queue for it.
    std::this_thread::sleep_for(milliseconds(50));
    auto waiter = on(a, Q::pid(db));
    // Gives the waiter time to join the queue before the connection is handed on.
    std::this_thread::sleep_for(milliseconds(50));
    Block busyB;
    go.set_value();
    // b commits and hands the connection over, then is kept busy.
    ASSERT_EQ(holder.wait_for(seconds(10)), std::future_status::ready);
    // Blocking b any earlier would keep the holder from committing. From here on, the waiter on a
    // must finish without b.
    busyB.hold(b);
    const bool done = waiter.wait_for(seconds(10)) == std::future_status::ready;
    busyB.release.set_value();
    ASSERT_TRUE(done) << "the waiter on a waited for b";
    ASSERT_TRUE(holder.get());
    EXPECT_TRUE(waiter.get());
  }

  // Closes the pool while both loops still exist; they are destroyed at the end of this body,
  // before the fixture's TearDown would close it.
  db->close();
}

// Statements in pipeline: those of one loop that wait together go out as one
// batch on one connection.
TEST_F(PgTest, PipelinedStatementsShareABatchAndFailAlone) {
  struct Loop {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::thread t{[this] { io.run(); }};
    ~Loop() {
      work.reset();
      io.stop();
      t.join();
    }
  } loop;
  // Two connections are on offer, so a shared backend pid comes from batching and not from a lack
  // of choice.
  auto db = pool(2);
  struct Q {
    // The statement's first column as text, or "error <SQLSTATE>".
    static asio::awaitable<std::string> one(std::shared_ptr<pg::Pool> db, std::string sql, std::string arg) {
      auto r = co_await db->queryRowPipelined(sql, arg);
      if (!r) co_return "error " + r.error().sqlState;
      co_return std::string(r->text(0));
    }
  };
  // Every statement is queued before the loop runs any of them.
  auto batch = [&](const std::vector<std::pair<std::string, std::string>>& stmts) {
    std::promise<void> gate;
    // The handler blocks the loop's only thread until the gate opens, by which time all the
    // coroutines are queued.
    asio::post(loop.io, [f = gate.get_future().share()] { f.wait(); });
    std::vector<std::future<std::string>> out;
    for (const auto& [sql, arg] : stmts)
      out.push_back(asio::co_spawn(asio::make_strand(loop.io), Q::one(db, sql, arg), asio::use_future));
    gate.set_value();
    std::vector<std::string> got;
    // Collects in the order of stmts, so got[i] belongs to stmts[i] whatever order they finished
    // in.
    for (auto& f : out) got.push_back(f.get());
    return got;
  };

  const std::string uuid = "SELECT $1::uuid::text";
  // The helper passes one argument to each statement; appending an empty string uses it up without
  // changing the pid.
  const std::string pid = "SELECT pg_backend_pid()::text || $1";
  auto pids = batch({{pid, ""}, {pid, ""}, {pid, ""}, {pid, ""}});
  for (const auto& p : pids) EXPECT_EQ(p, pids[0]) << "one batch, one connection";

  // A failure in the middle fails that statement alone; the ones after it,
  // aborted with the batch, run again.
  const std::string id = "0a1b2c3d-0000-4000-8000-00000000000a";
  // The two failures differ in kind: the second statement is valid and fails on its value, the
  // fifth cannot even be prepared. The good ones around them must still give their own results.
  auto got = batch({{uuid, id}, {uuid, "not-a-uuid"}, {uuid, id}, {"SELECT $1::int::text", "7"},
                    {"SELEC broken $1", "x"}, {uuid, id}});
  const std::vector<std::string> want = {id, "error 22P02", id, "7", "error 42601", id};
  EXPECT_EQ(got, want);
  // A statement whose preparation failed is prepared again when next used.
  EXPECT_EQ(batch({{"SELEC broken $1", "x"}, {uuid, id}}), (std::vector<std::string>{"error 42601", id}));
  // A value with a zero byte fails by itself too, and the statement queued behind it still
  // succeeds.
  EXPECT_EQ(batch({{uuid, std::string("a\0b", 3)}, {uuid, id}}), (std::vector<std::string>{"error 22021", id}));

  // A connection that breaks is replaced.
  auto killed = batch({{"SELECT pg_terminate_backend(pg_backend_pid())::text || $1", ""}});
  // The backend ends before it can answer, so this statement must report an error rather than a
  // row.
  EXPECT_TRUE(killed[0].starts_with("error")) << killed[0];
  auto after = batch({{pid, ""}});
  EXPECT_FALSE(after[0].starts_with("error")) << after[0];
  // A different pid shows that a new backend is serving the pipeline.
  EXPECT_NE(after[0], pids[0]);

  // The pipeline borrows its connection like anyone else: with the pool's
  // only connection held by a transaction it waits, and gives it back after.
  auto one = pool(1);
  auto tx = sync(one->begin());
  ASSERT_OK(tx);
  auto waiting = asio::co_spawn(asio::make_strand(loop.io), Q::one(one, uuid, id), asio::use_future);
  // Still waiting after 200 ms is the expected result, because the transaction holds the only
  // connection.
  EXPECT_EQ(waiting.wait_for(milliseconds(200)), std::future_status::timeout);
  ASSERT_OK(sync(tx->commit()));
  EXPECT_EQ(waiting.get(), id);
  // Can only succeed if the pipeline has returned the connection. The transaction is dropped at
  // once, unused.
  ASSERT_OK(sync(one->begin()));

  db->close();
  // The closed pool refuses the statement without asking the server, so no SQLSTATE follows the
  // word.
  EXPECT_EQ(batch({{uuid, id}}), (std::vector<std::string>{"error "}));
}

// What a listener's handlers were told, in order: "listening", "lost",
// "n:<payload>".
struct Heard {
  // Guards events, which the handlers append to while the test thread reads.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;

  void add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
    cv.notify_all();
  }
  // Waits until `e` has been told `times` times.
  bool wait(const std::string& e, int times = 1) {
    std::unique_lock lock(mu);
    // Counts from the start of the test, not from the call: a second "listening" is awaited with
    // times 2. Returns false after ten seconds without a match.
    return cv.wait_for(lock, seconds(10), [&] { return std::count(events.begin(), events.end(), e) >= times; });
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    // Returns a copy made under the lock, so that the caller can compare it while handlers may
    // still add events.
    return events;
  }
};

TEST_F(PgTest, ListenerHearsNotificationsAndListensAgainAfterALoss) {
  // Each handler holds a share of it, so it lives as long as any handler that could still be
  // called.
  auto heard = std::make_shared<Heard>();
  pg::Listener::Handlers h;
  h.notified = [heard](std::string_view p) { heard->add("n:" + std::string(p)); };
  h.listening = [heard] { heard->add("listening"); };
  h.lost = [heard](std::string_view) { heard->add("lost"); };
  // The name finds the listener's session among all those on the server. Both uses of byName put
  // their own SELECT in front.
  const std::string name = "listener-" + std::to_string(getpid());
  const std::string byName = "FROM pg_stat_activity WHERE application_name = '" + name + "'";
  // Pings every 50 ms: a quiet connection must survive them. The URL is the
  // pool's, with a setting that libpq does not know.
  pg::Listener listener(withParam(url_, "pool_max_conns=3"), "row changes", name, h, {milliseconds(50), seconds(2)});
  // The server delivers a notification only to sessions that are already listening, so sending
  // before this event could lose it.
  ASSERT_TRUE(heard->wait("listening"));
  ASSERT_EQ(adminExec(Database::url(), "NOTIFY \"row changes\", 'one'"), "");
  ASSERT_TRUE(heard->wait("n:one"));

  // Long enough for several pings at 50 ms apart, so that the connection's last statement is no
  // longer LISTEN.
  std::this_thread::sleep_for(milliseconds(400));
  EXPECT_EQ(adminValue(Database::url(), "SELECT query " + byName), "");  // its last statement: a ping
  ASSERT_EQ(adminExec(Database::url(), "NOTIFY \"row changes\", 'two'"), "");
  ASSERT_TRUE(heard->wait("n:two"));

  ASSERT_EQ(adminExec(Database::url(), "SELECT pg_terminate_backend(pid) " + byName), "");
  // Waits for the second "listening", since a notification sent between the loss and the new
  // LISTEN would reach nobody.
  ASSERT_TRUE(heard->wait("listening", 2));
  ASSERT_EQ(adminExec(Database::url(), "NOTIFY \"row changes\", 'three'"), "");
  ASSERT_TRUE(heard->wait("n:three"));
  // The exact list also shows that pings cause no events and that one break is told as lost just
  // once.
  const std::vector<std::string> want = {"listening", "n:one", "n:two", "lost", "listening", "n:three"};
  EXPECT_EQ(heard->all(), want);

  // Stopped, it ends its connection and tells nothing more.
  listener.stop();
  // The server may take a moment to remove the ended session, so this polls up to 100 times with
  // 10 ms pauses.
  for (int i = 0; i < 100 && adminValue(Database::url(), "SELECT count(*) " + byName) != "0"; ++i)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(adminValue(Database::url(), "SELECT count(*) " + byName), "0");
  // An intended stop must not be told as "lost".
  EXPECT_EQ(heard->all(), want);
}

TEST(ConnectionSetting, ReadsURLsAndKeywordStrings) {
  // The value comes back percent-decoded, with %20 as a space.
  EXPECT_EQ(pg::connectionSetting("postgres://u@h:5/db?application_name=web%201&sslmode=disable", "application_name"),
            "web 1");
  EXPECT_EQ(pg::connectionSetting("host=h application_name='a b'", "application_name"), "a b");
  EXPECT_EQ(pg::connectionSetting("postgres://u@h/db", "application_name"), "");
  // pool_max_conns is unknown to libpq but must not keep the other settings from being read.
  EXPECT_EQ(pg::connectionSetting("postgres://u@h/db?pool_max_conns=4&application_name=b", "application_name"), "b");
  // Neither an unset name nor a URL with an unknown option raises an error; both give an empty
  // string.
  EXPECT_EQ(pg::connectionSetting("postgres://u@h/db?bogus=1", "application_name"), "");
}

}  // namespace
