#include "foundation/db.h"

#include <cstdint>
#include <string_view>

#include "foundation/util.h"

namespace foundation {

const char* const kSchema = R"SQL(CREATE TABLE IF NOT EXISTS users (
    id BIGSERIAL PRIMARY KEY,
    username TEXT NOT NULL UNIQUE,
    password_hash TEXT NOT NULL,
    is_admin BOOLEAN NOT NULL DEFAULT FALSE,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE TABLE IF NOT EXISTS signup_tokens (
    token TEXT PRIMARY KEY,
    is_admin BOOLEAN NOT NULL DEFAULT FALSE,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    used_by BIGINT REFERENCES users(id) ON DELETE SET NULL,
    used_at TIMESTAMPTZ
);
CREATE TABLE IF NOT EXISTS sessions (
    token TEXT PRIMARY KEY,
    user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    expires_at TIMESTAMPTZ NOT NULL
);
CREATE TABLE IF NOT EXISTS artifacts (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    owner_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE TABLE IF NOT EXISTS files (
    artifact_id UUID NOT NULL REFERENCES artifacts(id) ON DELETE CASCADE,
    path TEXT NOT NULL,
    size BIGINT NOT NULL,
    content_type TEXT,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    PRIMARY KEY (artifact_id, path)
);
CREATE INDEX IF NOT EXISTS files_artifact_idx ON files(artifact_id);
CREATE INDEX IF NOT EXISTS artifacts_owner_idx ON artifacts(owner_id);
CREATE TABLE IF NOT EXISTS schema_version (
    version INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS api_tokens (
    id BIGSERIAL PRIMARY KEY,
    user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    secret_hash TEXT NOT NULL UNIQUE,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    expires_at TIMESTAMPTZ,
    last_used_at TIMESTAMPTZ
);
CREATE INDEX IF NOT EXISTS api_tokens_user_idx ON api_tokens(user_id);
CREATE TABLE IF NOT EXISTS login_failures (
    username TEXT NOT NULL,
    client_addr TEXT NOT NULL,
    failed_at TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS login_failures_addr_idx ON login_failures(client_addr, failed_at);
CREATE INDEX IF NOT EXISTS login_failures_failed_at_idx ON login_failures(failed_at);
ALTER TABLE artifacts ADD COLUMN IF NOT EXISTS version INTEGER NOT NULL DEFAULT 1;
ALTER TABLE files ADD COLUMN IF NOT EXISTS sha256 TEXT;
ALTER TABLE artifacts ADD COLUMN IF NOT EXISTS content_serial BIGINT NOT NULL DEFAULT 0;
CREATE OR REPLACE FUNCTION artifacts_files_deleted() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    UPDATE artifacts SET content_serial = content_serial + 1 WHERE id IN (SELECT DISTINCT artifact_id FROM gone);
    RETURN NULL;
END $$;
CREATE OR REPLACE TRIGGER files_deleted AFTER DELETE ON files REFERENCING OLD TABLE AS gone
    FOR EACH STATEMENT EXECUTE FUNCTION artifacts_files_deleted();
CREATE TABLE IF NOT EXISTS artifact_settings (
    artifact_id UUID PRIMARY KEY REFERENCES artifacts(id) ON DELETE CASCADE,
    site BOOLEAN NOT NULL DEFAULT FALSE,
    spa BOOLEAN NOT NULL DEFAULT FALSE,
    listing BOOLEAN NOT NULL DEFAULT FALSE,
    password_hash TEXT,
    password_version BIGINT NOT NULL DEFAULT 0,
    expires_at TIMESTAMPTZ
);
CREATE TABLE IF NOT EXISTS site_cookie_key (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    secret TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS artifact_password_failures (
    artifact_id UUID NOT NULL REFERENCES artifacts(id) ON DELETE CASCADE,
    client_addr TEXT NOT NULL,
    failed_at TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS artifact_password_failures_idx
    ON artifact_password_failures(artifact_id, client_addr, failed_at);
CREATE TABLE IF NOT EXISTS instances (
    id BIGSERIAL PRIMARY KEY,
    started_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    lease_until TIMESTAMPTZ NOT NULL
);
CREATE TABLE IF NOT EXISTS placements (
    id BIGSERIAL PRIMARY KEY,
    instance_id BIGINT NOT NULL,
    artifact_id UUID NOT NULL,
    xid BIGINT NOT NULL,
    record TEXT NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS placements_artifact_idx ON placements(artifact_id);
CREATE INDEX IF NOT EXISTS placements_instance_idx ON placements(instance_id);
CREATE TABLE IF NOT EXISTS artifact_versions (
    artifact_id UUID NOT NULL REFERENCES artifacts(id) ON DELETE CASCADE,
    version INTEGER NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    file_count BIGINT NOT NULL,
    size_bytes BIGINT NOT NULL,
    PRIMARY KEY (artifact_id, version)
);
CREATE TABLE IF NOT EXISTS version_files (
    artifact_id UUID NOT NULL,
    version INTEGER NOT NULL,
    path TEXT NOT NULL,
    size_bytes BIGINT NOT NULL,
    content_type TEXT,
    sha256 TEXT,
    PRIMARY KEY (artifact_id, version, path),
    FOREIGN KEY (artifact_id, version) REFERENCES artifact_versions(artifact_id, version) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS files_sha256_missing_idx ON files(artifact_id, path) WHERE sha256 IS NULL;
CREATE OR REPLACE FUNCTION artifact_rows_notify_artifacts() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    IF TG_OP = 'INSERT' THEN
        PERFORM pg_notify('artifact_rows', NEW.id::text);
    ELSIF TG_OP = 'DELETE' THEN
        PERFORM pg_notify('artifact_rows', OLD.id::text);
    ELSE
        PERFORM pg_notify('artifact_rows', OLD.id::text);
        IF NEW.id <> OLD.id THEN PERFORM pg_notify('artifact_rows', NEW.id::text); END IF;
    END IF;
    RETURN NULL;
END $$;
CREATE OR REPLACE TRIGGER artifacts_row_changed AFTER INSERT OR UPDATE OR DELETE ON artifacts
    FOR EACH ROW EXECUTE FUNCTION artifact_rows_notify_artifacts();
CREATE OR REPLACE FUNCTION artifact_rows_notify_settings() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    IF TG_OP = 'INSERT' THEN
        PERFORM pg_notify('artifact_rows', NEW.artifact_id::text);
    ELSIF TG_OP = 'DELETE' THEN
        PERFORM pg_notify('artifact_rows', OLD.artifact_id::text);
    ELSE
        PERFORM pg_notify('artifact_rows', OLD.artifact_id::text);
        IF NEW.artifact_id <> OLD.artifact_id THEN PERFORM pg_notify('artifact_rows', NEW.artifact_id::text); END IF;
    END IF;
    RETURN NULL;
END $$;
CREATE OR REPLACE TRIGGER artifact_settings_row_changed AFTER INSERT OR UPDATE OR DELETE ON artifact_settings
    FOR EACH ROW EXECUTE FUNCTION artifact_rows_notify_settings();
)SQL";

// Raised with every statement appended to kSchema.
const int kSchemaVersion = 6;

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

// One attempt at bringing the schema up to kSchemaVersion, in one
// transaction. A database already at that version (or a later one, written
// by a newer instance during a rolling upgrade) is left alone, so a restart
// takes no lock on any table.
boost::asio::awaitable<std::expected<void, pg::Error>> migrateOnce(pg::Pool& pool) {
  auto tx = co_await pool.begin();
  if (!tx) co_return std::unexpected(tx.error());
  auto locked = co_await tx->execScript("SET LOCAL lock_timeout = '" + std::string(kSchemaLockTimeout) +
                                        "'; SELECT pg_advisory_xact_lock(" + std::to_string(kSchemaLockKey) + ")");
  if (!locked) co_return std::unexpected(locked.error());

  auto known = co_await tx->queryRow("SELECT to_regclass('schema_version') IS NOT NULL");
  if (!known) co_return std::unexpected(known.error());
  if (known->boolean(0)) {
    auto version = co_await tx->queryRow("SELECT COALESCE(max(version), 0) FROM schema_version");
    if (!version) co_return std::unexpected(version.error());
    if (version->int64(0) >= kSchemaVersion) co_return co_await tx->commit();
  }

  if (auto script = co_await tx->execScript(kSchema); !script) co_return std::unexpected(script.error());
  if (auto cleared = co_await tx->exec("DELETE FROM schema_version"); !cleared)
    co_return std::unexpected(cleared.error());
  if (auto stamped = co_await tx->exec("INSERT INTO schema_version(version) VALUES ($1)", kSchemaVersion); !stamped)
    co_return std::unexpected(stamped.error());
  co_return co_await tx->commit();
}

// Runs migrateOnce until it succeeds, fails for good, or the attempts run out.
boost::asio::awaitable<std::expected<void, std::string>> migrate(StartupContext& ctx, pg::Pool& pool) {
  std::string lastError;
  for (int attempt = 0; attempt < kSchemaAttempts; ++attempt) {
    if (attempt > 0 && !co_await ctx.sleep(kSchemaPause)) co_return std::unexpected(std::string(kCanceled));
    auto done = co_await migrateOnce(pool);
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
  std::string token = randomToken();
  auto inserted = co_await db.exec(
      "INSERT INTO signup_tokens(token, is_admin) VALUES ($1, true) ON CONFLICT (token) DO NOTHING", token);
  if (!inserted) co_return std::unexpected(oneLine(inserted.error().message));
  if (ctx.cancelled()) co_return std::unexpected(std::string(kCanceled));
  co_return BootstrapResult{std::move(token), true};
}

}  // namespace foundation
