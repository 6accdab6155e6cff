#include "foundation/db.h"

#include <cstdint>
#include <span>
#include <string_view>

#include "foundation/migrations.h"
#include "platform/crypto/random_token.h"

namespace foundation {

namespace {

constexpr int kConnectAttempts = 30;
constexpr std::chrono::seconds kConnectPause{1};
constexpr std::string_view kCanceled = "context canceled";

// Instances that start together take turns on the schema under this
// transaction-level advisory lock ("quorvel" in ASCII); nothing else uses it.
constexpr std::int64_t kSchemaLockKey = 0x71756f7276656c;
// How long a schema statement waits for a lock before the attempt is given
// up and tried again: a waiting DDL lock would queue every later statement
// on its table (uploads, reads) behind it.
constexpr std::string_view kSchemaLockTimeout = "2s";
constexpr int kSchemaAttempts = 30;
constexpr std::chrono::seconds kSchemaPause{1};

// libpq texts end with a line feed (sometimes several lines); the log wants one line.
std::string oneLine(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.remove_suffix(1);
  std::string out;
  out.reserve(s.size());
  for (char c : s) out += (c == '\n' || c == '\r') ? ' ' : c;
  return out;
}

// A lock timeout, deadlock or serialization failure: the attempt may succeed
// when tried again.
bool retryable(const pg::Error& e) {
  return e.sqlState == "55P03" || e.sqlState == "40P01" || e.sqlState == "40001";
}

// One attempt at bringing the schema up to the last migration's version:
// every pending migration in one script, in one transaction. A database
// already at that version (or a later one, written by a newer instance during
// a rolling upgrade) is left alone, so a restart takes no lock on any table.
boost::asio::awaitable<std::expected<void, pg::Error>> migrateOnce(pg::Pool& pool,
                                                                   std::span<const migrations::Migration> all) {
  auto tx = co_await pool.begin();
  if (!tx) co_return std::unexpected(tx.error());
  auto locked = co_await tx->execScript("SET LOCAL lock_timeout = '" + std::string(kSchemaLockTimeout) +
                                        "'; SELECT pg_advisory_xact_lock(" + std::to_string(kSchemaLockKey) + ")");
  if (!locked) co_return std::unexpected(locked.error());

  const int latest = all.back().version;
  std::int64_t current = 0;
  auto known = co_await tx->queryRow("SELECT to_regclass('schema_version') IS NOT NULL");
  if (!known) co_return std::unexpected(known.error());
  if (known->boolean(0)) {
    auto version = co_await tx->queryRow("SELECT COALESCE(max(version), 0) FROM schema_version");
    if (!version) co_return std::unexpected(version.error());
    current = version->int64(0);
    if (current >= latest) co_return co_await tx->commit();
  }

  const std::string script = migrations::pendingScript(all, static_cast<int>(current));
  if (auto ran = co_await tx->execScript(script); !ran) co_return std::unexpected(ran.error());
  if (auto cleared = co_await tx->exec("DELETE FROM schema_version"); !cleared)
    co_return std::unexpected(cleared.error());
  if (auto stamped = co_await tx->exec("INSERT INTO schema_version(version) VALUES ($1)", latest); !stamped)
    co_return std::unexpected(stamped.error());
  co_return co_await tx->commit();
}

// Runs migrateOnce until it succeeds, fails for good, or the attempts run out.
boost::asio::awaitable<std::expected<void, std::string>> migrate(StartupContext& ctx, pg::Pool& pool) {
  const auto& all = migrations::builtIn();
  if (!all) co_return std::unexpected("migrate: " + all.error());
  if (all->empty()) co_return std::unexpected(std::string("migrate: no migrations built in"));
  std::string lastError;
  for (int attempt = 0; attempt < kSchemaAttempts; ++attempt) {
    if (attempt > 0 && !co_await ctx.sleep(kSchemaPause)) co_return std::unexpected(std::string(kCanceled));
    auto done = co_await migrateOnce(pool, *all);
    if (done) co_return std::expected<void, std::string>{};
    lastError = "migrate: " + oneLine(done.error().message);
    if (!retryable(done.error())) break;
  }
  co_return std::unexpected(lastError);
}

}  // namespace

boost::asio::awaitable<std::expected<std::shared_ptr<pg::Pool>, std::string>> connectDB(
    StartupContext& ctx, boost::asio::any_io_executor ex, const std::string& url) {
  std::shared_ptr<pg::Pool> pool;
  std::string lastError;
  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    if (ctx.cancelled()) co_return std::unexpected(std::string(kCanceled));
    auto created = pg::Pool::create(ex, url);
    if (!created) {
      lastError = oneLine(created.error().message);
    } else {
      auto ping = co_await (*created)->ping();
      // A statement in flight is not interrupted, but its step still fails.
      if (ctx.cancelled()) {
        (*created)->close();
        co_return std::unexpected(std::string(kCanceled));
      }
      if (ping) {
        pool = std::move(*created);
        break;
      }
      (*created)->close();
      lastError = oneLine(ping.error().message);
    }
    if (!co_await ctx.sleep(kConnectPause)) co_return std::unexpected(std::string(kCanceled));
  }
  if (!pool) co_return std::unexpected("cannot reach postgres: " + lastError);

  auto migrated = co_await migrate(ctx, *pool);
  if (!migrated) {
    pool->close();
    co_return std::unexpected(migrated.error());
  }
  if (ctx.cancelled()) {
    pool->close();
    co_return std::unexpected(std::string(kCanceled));
  }
  co_return pool;
}

boost::asio::awaitable<std::expected<BootstrapResult, std::string>> ensureBootstrapAdmin(StartupContext& ctx,
                                                                                         pg::Pool& db) {
  if (ctx.cancelled()) co_return std::unexpected(std::string(kCanceled));
  auto count = co_await db.queryRow("SELECT count(*) FROM users");
  if (!count) co_return std::unexpected(oneLine(count.error().message));
  if (count->int64(0) > 0) co_return BootstrapResult{};

  if (ctx.cancelled()) co_return std::unexpected(std::string(kCanceled));
  std::string token = crypto::randomToken();
  // Only while there are still no users: an account made since the count
  // (signup through another instance's link) leaves this instance no link.
  auto inserted = co_await db.exec(
      "INSERT INTO signup_tokens(token, is_admin) SELECT $1, true WHERE NOT EXISTS (SELECT 1 FROM users) "
      "ON CONFLICT (token) DO NOTHING",
      token);
  if (!inserted) co_return std::unexpected(oneLine(inserted.error().message));
  if (*inserted == 0) co_return BootstrapResult{};
  if (ctx.cancelled()) co_return std::unexpected(std::string(kCanceled));
  co_return BootstrapResult{std::move(token), true};
}

}  // namespace foundation
