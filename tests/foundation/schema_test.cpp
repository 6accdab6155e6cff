// The schema's migrations against a real server: a fresh database, one made
// by the single schema script that came before the migration files
// (fixtures/schema_revision_6.sql), and older revisions of it all end at the
// last version with the same tables, columns, indexes, constraints, triggers
// and functions. Each case works in a database of its own.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "foundation/db.h"
#include "foundation/migrations.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The script of revision 6, then the migrations numbered after it, as files.
std::string todaysSchema() {
  std::string sql = readFile(std::string(QUORVEL_SOURCE_DIR) + "/tests/foundation/fixtures/schema_revision_6.sql");
  for (int n = 7;; ++n) {
    const std::string prefix = (n < 10 ? "000" : "00") + std::to_string(n) + "_";
    std::string found;
    for (const auto& e : std::filesystem::directory_iterator(std::string(QUORVEL_SOURCE_DIR) + "/src/foundation/migrations"))
      if (e.path().filename().string().starts_with(prefix)) found = e.path().string();
    if (found.empty()) return sql;
    sql += "\n" + readFile(found);
  }
}

// The URL with its database name replaced.
std::string withDatabase(const std::string& url, const std::string& db) {
  const auto scheme = url.find("://");
  const auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  const auto query = url.find('?');
  if (slash == std::string::npos || (query != std::string::npos && slash > query)) {
    const std::size_t at = query == std::string::npos ? url.size() : query;
    return url.substr(0, at) + "/" + db + url.substr(at);
  }
  const std::size_t end = query == std::string::npos ? url.size() : query;
  return url.substr(0, slash + 1) + db + url.substr(end);
}

// A blocking connection for setting up and reading back.
class Sql {
 public:
  explicit Sql(const std::string& url) : c_(PQconnectdb(url.c_str())) {
    PQsetNoticeProcessor(c_, [](void*, const char*) {}, nullptr);
    if (PQstatus(c_) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(c_));
  }
  ~Sql() { PQfinish(c_); }
  Sql(const Sql&) = delete;
  Sql& operator=(const Sql&) = delete;

  void exec(const std::string& sql) {
    PGresult* r = PQexec(c_, sql.c_str());
    const auto st = PQresultStatus(r);
    std::string err = PQresultErrorMessage(r);
    PQclear(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) throw std::runtime_error(err);
  }
  // The rows, one line each, fields separated by '|'.
  std::string text(const std::string& sql) {
    PGresult* r = PQexec(c_, sql.c_str());
    if (PQresultStatus(r) != PGRES_TUPLES_OK) {
      std::string err = PQresultErrorMessage(r);
      PQclear(r);
      throw std::runtime_error(err);
    }
    std::string out;
    for (int i = 0; i < PQntuples(r); ++i) {
      for (int j = 0; j < PQnfields(r); ++j) {
        if (j > 0) out += '|';
        out += PQgetisnull(r, i, j) ? "<null>" : PQgetvalue(r, i, j);
      }
      out += '\n';
    }
    PQclear(r);
    return out;
  }

 private:
  PGconn* c_;
};

class ScratchDatabase {
 public:
  explicit ScratchDatabase(const std::string& cluster) : cluster_(cluster) {
    std::random_device rd;
    name_ = "schema_test_" + std::to_string(getpid()) + "_" + std::to_string(rd() % 1000000000);
    Sql(cluster_).exec("CREATE DATABASE " + name_);
    url_ = withDatabase(cluster_, name_);
  }
  ~ScratchDatabase() {
    try {
      Sql(cluster_).exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "dropping %s: %s\n", name_.c_str(), e.what());
    }
  }
  const std::string& url() const { return url_; }

 private:
  std::string cluster_, name_, url_;
};

class NeverCancelled final : public foundation::StartupContext {
 public:
  explicit NeverCancelled(asio::any_io_executor ex) : timer_(ex) {}
  bool cancelled() const override { return false; }
  asio::awaitable<bool> sleep(std::chrono::milliseconds d) override {
    timer_.expires_after(d);
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return true;
  }

 private:
  asio::steady_timer timer_;
};

asio::awaitable<std::string> connectAndClose(std::string url) {
  auto ex = co_await asio::this_coro::executor;
  NeverCancelled ctx(ex);
  auto pool = co_await foundation::connectDB(ctx, ex, url);
  if (!pool) co_return pool.error();
  (*pool)->close();
  co_return std::string();
}

// Runs the start-up's schema step `n` times at once on one database; the errors, "" for success.
std::vector<std::string> startTogether(const std::string& url, int n) {
  asio::io_context io;
  std::vector<std::future<std::string>> done;
  for (int i = 0; i < n; ++i) done.push_back(asio::co_spawn(io, connectAndClose(url), asio::use_future));
  io.run();
  std::vector<std::string> out;
  for (auto& f : done) out.push_back(f.get());
  return out;
}

std::string start(const std::string& url) { return startTogether(url, 1).front(); }

// Everything the schema defines in the public schema, as text to compare.
std::string schemaSnapshot(Sql& sql) {
  return sql.text(
             "SELECT table_name, column_name, ordinal_position, data_type, column_default, is_nullable "
             "FROM information_schema.columns WHERE table_schema = 'public' ORDER BY 1, 3") +
         sql.text("SELECT indexname, indexdef FROM pg_indexes WHERE schemaname = 'public' ORDER BY 1") +
         sql.text("SELECT conrelid::regclass::text, conname, pg_get_constraintdef(oid) FROM pg_constraint "
                  "WHERE connamespace = 'public'::regnamespace ORDER BY 1, 2") +
         sql.text("SELECT tgname, pg_get_triggerdef(oid) FROM pg_trigger WHERE NOT tgisinternal ORDER BY 1") +
         sql.text("SELECT proname, prosrc FROM pg_proc WHERE pronamespace = 'public'::regnamespace ORDER BY 1");
}

int latestVersion() { return foundation::migrations::builtIn().value().back().version; }

class Schema : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* url = std::getenv("QUORVEL_TEST_DATABASE_URL");
    if (!url || !*url) GTEST_SKIP() << "QUORVEL_TEST_DATABASE_URL is not set";
    cluster_ = url;
  }
  // The snapshot of a fresh database brought up by the migrations.
  std::string freshSnapshot() {
    ScratchDatabase db(cluster_);
    EXPECT_EQ(start(db.url()), "");
    Sql sql(db.url());
    return schemaSnapshot(sql);
  }
  std::string cluster_;
};

TEST_F(Schema, FreshDatabaseGetsEveryMigration) {
  ScratchDatabase db(cluster_);
  ASSERT_EQ(start(db.url()), "");
  Sql sql(db.url());
  EXPECT_EQ(sql.text("SELECT version FROM schema_version"), std::to_string(latestVersion()) + "\n");

  // The same as the script that came before the migrations made it, with
  // the migrations written after that script's revision run on top.
  ScratchDatabase old(cluster_);
  Sql oldSql(old.url());
  oldSql.exec(todaysSchema());
  for (const auto& m : foundation::migrations::builtIn().value())
    if (m.version > 6) oldSql.exec(std::string(m.sql));
  const std::string fresh = schemaSnapshot(sql);
  EXPECT_NE(fresh.find("artifact_rows_notify_settings|"), std::string::npos);
  EXPECT_EQ(fresh, schemaSnapshot(oldSql));
}

// A database made by the single schema script, stamped with each revision
// it went through (0: a version table left empty), is accepted and ends at
// the last version, identical to a fresh one; its rows stay. Below revision
// 6 the script's statements all run again, as the script did: one revision
// added a table without a new number, so a database stamped with it may lack it.
TEST_F(Schema, DatabaseOfTheScriptUpgrades) {
  const std::string fresh = freshSnapshot();
  for (int stamped : {6, 5, 3, 1, 0}) {
    SCOPED_TRACE("stamped " + std::to_string(stamped));
    ScratchDatabase db(cluster_);
    Sql sql(db.url());
    sql.exec(todaysSchema());
    if (stamped > 0) sql.exec("INSERT INTO schema_version(version) VALUES (" + std::to_string(stamped) + ")");
    sql.exec("INSERT INTO users(username, password_hash) VALUES ('kept', 'x')");
    if (stamped < 6) sql.exec("DROP TABLE login_failures");
    ASSERT_EQ(start(db.url()), "");
    EXPECT_EQ(sql.text("SELECT version FROM schema_version"), std::to_string(latestVersion()) + "\n");
    EXPECT_EQ(sql.text("SELECT username FROM users"), "kept\n");
    EXPECT_EQ(schemaSnapshot(sql), fresh);
  }
}

// A database at the last version is left as it is: nothing is run on it.
TEST_F(Schema, CurrentDatabaseIsLeftAlone) {
  ScratchDatabase db(cluster_);
  ASSERT_EQ(start(db.url()), "");
  Sql sql(db.url());
  sql.exec("DROP INDEX files_artifact_idx");
  ASSERT_EQ(start(db.url()), "");
  EXPECT_EQ(sql.text("SELECT count(*) FROM pg_indexes WHERE indexname = 'files_artifact_idx'"), "0\n");

  // Nor is one a newer instance wrote.
  sql.exec("UPDATE schema_version SET version = " + std::to_string(latestVersion() + 1));
  ASSERT_EQ(start(db.url()), "");
  EXPECT_EQ(sql.text("SELECT version FROM schema_version"), std::to_string(latestVersion() + 1) + "\n");
}

// Declared tables that exist already, with a column of their own, keep it
// and their rows; the rest is added around them.
TEST_F(Schema, ExistingDeclaredTablesAreUntouched) {
  const auto& all = foundation::migrations::builtIn().value();
  ScratchDatabase db(cluster_);
  Sql sql(db.url());
  sql.exec(std::string(all.front().sql));
  sql.exec("ALTER TABLE users ADD COLUMN nickname TEXT");
  sql.exec("INSERT INTO users(username, password_hash, nickname) VALUES ('kept', 'x', 'k')");
  ASSERT_EQ(start(db.url()), "");
  EXPECT_EQ(sql.text("SELECT username, nickname FROM users"), "kept|k\n");
  EXPECT_EQ(sql.text("SELECT to_regclass('artifact_versions') IS NOT NULL"), "t\n");
}

// A failing statement fails the start with its text and leaves nothing
// behind: neither the statements before it nor a version.
TEST_F(Schema, FailureUndoesTheWholeScript) {
  ScratchDatabase db(cluster_);
  Sql sql(db.url());
  sql.exec("CREATE TABLE login_failures (username TEXT)");  // without client_addr, which an index names
  const std::string err = start(db.url());
  EXPECT_TRUE(err.starts_with("migrate: ")) << err;
  EXPECT_NE(err.find("client_addr"), std::string::npos) << err;
  EXPECT_EQ(sql.text("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), "1\n");
}

// Instances that start at once on an empty database take turns: all start,
// the migrations ran once.
TEST_F(Schema, StartsTogetherOnAnEmptyDatabase) {
  ScratchDatabase db(cluster_);
  for (const auto& err : startTogether(db.url(), 4)) EXPECT_EQ(err, "");
  Sql sql(db.url());
  EXPECT_EQ(sql.text("SELECT version FROM schema_version"), std::to_string(latestVersion()) + "\n");
}

}  // namespace
