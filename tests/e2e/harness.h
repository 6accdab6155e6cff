// End-to-end test harness: runs the real executable against a real
// PostgreSQL and speaks HTTP/1.1 to it over loopback with an explicit Host
// header, so artifact hosts work without DNS.
//
// Environment
//   QUORVEL_TEST_DATABASE_URL  URL of a test cluster (trust auth on loopback); each Service
//                              gets a fresh database in it. Required.
//   QUORVEL_BINARY             the executable; defaults to the one this build made.
// Start every test with E2E_REQUIRE_ENV(); it skips the test when the cluster is unknown.
//
// Running the service
//   e2e::Service svc;                    // fresh database and DATA_DIR, PORT=0, BASE_DOMAIN
//                                        // "quorvel.test"; returns once "listening on" is logged
//   e2e::ServiceOptions o;               // or choose:
//   o.env["MAX_FILE_BYTES"] = "1000";    //   extra variables (std::nullopt unsets one)
//   o.databaseURL = db.url();            //   an existing database (e.g. an e2e::TestDatabase)
//   o.waitForListening = false;          //   for start-ups that are meant to fail
//   o.openFileLimit = 400;               //   RLIMIT_NOFILE, soft and hard
//   e2e::Service svc2(o);
//   svc.port(), svc.baseDomain(), svc.dataDir(), svc.databaseURL(), svc.sql()
//   svc.messages()                       // log lines so far, without the date/time prefix
//   svc.waitForLine("needle", 5s)        // true once a line containing it was logged
//   svc.signal(SIGINT); svc.waitExit(10s) // exit status (128+N for a signal), nullopt on timeout
//   svc.stop()                           // SIGTERM and wait: the exit status
//   svc.pid()                            // the running process (-1 when none)
//   svc.start()                          // starts again (same database and DATA_DIR) after a stop
//   svc.bannerCode()                     // token of the first-administrator link, if logged
//   e2e::stagedFiles(svc.dataDir())      // files below DATA_DIR/tmp, e.g. "3/up-1"
// On destruction a running service is killed; when the test failed its log is printed.
//
// HTTP
//   auto c = svc.client();               // Host: base domain; svc.client("x.quorvel.test") for others
//   e2e::HttpResponse r = c.get("/healthz");
//   c.request("PUT", "/api/artifacts", {{"X-File-Path", "a.txt"}}, "body");
//   c.postJSON("/api/login", R"({"username":"a","password":"b"})");
//   r.status, r.reason, r.body, r.header("content-type") (case-insensitive, first value),
//   r.all("Set-Cookie"), r.interim (statuses of 1xx answers seen before it)
// With QUORVEL_RECORD_DIR=<folder> in the environment, every request of a client made for the
// application host (svc.client()) to a path under /api/ is appended to <folder>/api.jsonl as
// one JSON line with its answer, for the contract test to check against docs/openapi.yaml.
// The client keeps its connection alive across requests (reconnecting when the server closed
// it), decodes Content-Length and chunked bodies, and keeps the cookies the server sets; they
// are sent back on later requests (c.setCookie / c.cookie to touch them). A response that does
// not arrive within c.timeout (30 s) throws, which fails the test.
//
// Raw connections, for hostile or slow clients
//   e2e::RawConnection raw(svc.port());
//   e2e::RawConnection other(svc.port(), "127.0.0.2");  // from another client address
//   raw.send("GET / HTTP/1.1\r\nHo");    // any bytes
//   raw.readFor(1s)                      // whatever arrives within that time
//   raw.readUntil("\r\n\r\n", 5s)        // up to and including a marker (nullopt on timeout/EOF)
//   raw.readResponse(5s)                 // one parsed response (nullopt on timeout/EOF)
//   raw.waitClosed(15s)                  // true when the server closes the connection in time
//   e2e::sendAtOnce(svc.port(), requests) // each request on a connection of its own, all sent
//                                        // before any answer is read: one answer each (or nullopt)
//
// Accounts for tests (straight into the database, after the service created the schema)
//   auto u = svc.createUser("alice", "secret123", /*admin=*/false);   // bcrypt $2a$, cost 4
//   auto s = svc.signIn(c, "bob", /*admin=*/true);  // user + session row; cookie set on c
//   u.id, u.username, u.password, s.token
//   e2e::HeldUpload held(svc);           // an upload in progress elsewhere: an open transaction
//   held.sql.exec("ROLLBACK");           //   that has written to "files" and holds its lock
//
// Databases and clusters
//   e2e::TestDatabase db;                // fresh database in the test cluster, dropped at the end
//   e2e::Sql sql(db.url());              // libpq; throws std::runtime_error on failure
//   sql.exec("INSERT ... VALUES ($1, $2)", {"a", std::to_string(42)});  // rows of nullable text
//   sql.value("SELECT count(*) FROM users")                          // first column of first row
//   e2e::PrivateCluster pg;              // own PostgreSQL on a free port (scripts/pg.sh), for
//   pg.url(); pg.stop(); pg.start();     // tests that stop the database; removed at the end
//   e2e::ReplicaCluster rep(pg);         // a streaming replica of it (pg_basebackup -R):
//   rep.url(); rep.pauseReplay(); rep.resumeReplay(); rep.catchUp(pg); rep.stop(); rep.start();
//   e2e::TcpProxy proxy(pg.port());      // loopback forwarder that can hold traffic:
//   proxy.pause(); proxy.resume();       //   point DATABASE_URL at proxy.port() to stall queries
//   e2e::freePort(), e2e::databaseURLWithPort(url, port)
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

struct pg_conn;

namespace e2e {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// True when the environment names a test cluster.
bool haveEnv();
#define E2E_REQUIRE_ENV()                                                     \
  do {                                                                        \
    if (!::e2e::haveEnv()) GTEST_SKIP() << "QUORVEL_TEST_DATABASE_URL is not set"; \
  } while (0)

std::string testClusterURL();
std::string binaryPath();
std::string sourceDir();
// A port that nothing listens on at the moment of asking. Another program
// may take it before it is used: only for programs that cannot be asked for
// port 0 (PostgreSQL) and for addresses meant to lead nowhere. The service
// binds port 0 and tells its port through PORT_FILE.
int freePort();
// Binds the IPv4 socket `fd` to `address` (127.0.0.2, ...) on a port below the
// kernel's range of ephemeral ports: a socket bound to another address on an
// ephemeral port would make a service that freePort() gave that port fail
// to listen on it. False, with errno set, when that fails.
bool bindSource(int fd, const std::string& address);
std::string randomHex(std::size_t chars);
// The URL with its database name (path) replaced.
std::string databaseURLWithName(const std::string& url, const std::string& name);
// With QUORVEL_E2E_SECRETS_FILE set, appends `secret` (a password, a session
// token, a signup code the harness made or read) to that file, one a line,
// for the check that no log line holds one.
void noteSecret(const std::string& secret);
// The URL with its port replaced (host kept).
std::string databaseURLWithPort(const std::string& url, int port);
// bcrypt ("$2a$") hash through crypt(3).
std::string bcryptHash(const std::string& password, int cost = 4);
// The files below DATA_DIR/tmp (every instance's staging folder), relative
// to it ("3/up-1"): what uploads staged and did not place.
std::vector<std::string> stagedFiles(const std::string& dataDir);

// ---------------------------------------------------------------- SQL

using SqlRow = std::vector<std::optional<std::string>>;
using SqlParams = std::vector<std::optional<std::string>>;

class Sql {
 public:
  explicit Sql(const std::string& url);
  ~Sql();
  Sql(const Sql&) = delete;
  Sql& operator=(const Sql&) = delete;
  std::vector<SqlRow> exec(const std::string& sql, const SqlParams& params = {});
  // First column of the first row; nullopt for no row or NULL.
  std::optional<std::string> value(const std::string& sql, const SqlParams& params = {});

 private:
  ::pg_conn* conn_ = nullptr;
};

// A fresh database in the test cluster, dropped on destruction.
class TestDatabase {
 public:
  explicit TestDatabase(std::string clusterURL = testClusterURL());
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;
  const std::string& url() const { return url_; }
  const std::string& name() const { return name_; }

 private:
  std::string cluster_, name_, url_;
};

// A private PostgreSQL cluster in a temporary folder, started on a free port.
class PrivateCluster {
 public:
  PrivateCluster();
  ~PrivateCluster();
  PrivateCluster(const PrivateCluster&) = delete;
  PrivateCluster& operator=(const PrivateCluster&) = delete;
  void start();
  void stop();
  int port() const { return port_; }
  // URL of its database "quorvel" (trust auth).
  std::string url() const;

 private:
  std::string root_, dir_;
  int port_ = 0;
  bool running_ = false;
};

// A hot standby of a PrivateCluster on a free port, following it by
// streaming replication; removed at the end.
class ReplicaCluster {
 public:
  explicit ReplicaCluster(const PrivateCluster& primary);
  ~ReplicaCluster();
  ReplicaCluster(const ReplicaCluster&) = delete;
  ReplicaCluster& operator=(const ReplicaCluster&) = delete;
  void start();
  void stop();
  int port() const { return port_; }
  // URL of its database "quorvel" (trust auth).
  std::string url() const;
  // While paused it answers from what it has replayed so far.
  void pauseReplay();
  void resumeReplay();
  // Waits (up to 30 s) until it has replayed all that the primary has written.
  void catchUp(const PrivateCluster& primary);

 private:
  std::string root_, dir_;
  int port_ = 0, primaryPort_ = 0;
  bool running_ = false;
};

// Forwards loopback TCP connections to 127.0.0.1:targetPort; pause() holds
// all bytes in both directions until resume(). fromClients() is everything
// the clients have sent so far (to see which requests went through).
class TcpProxy {
 public:
  explicit TcpProxy(int targetPort);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;
  int port() const { return port_; }
  // While paused, bytes stay in the kernel on both sides, unread.
  void pause();
  void resume();
  std::string fromClients() const;
  // The connections it has accepted so far (including those it closed at
  // once because the target refused).
  int accepted() const;
  // Waits until, paused, it holds `bytes` from a client, unread: proof
  // that a query reached it and waits on it.
  bool waitHolding(std::string_view bytes, Millis timeout) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  int port_ = 0;
};

// ---------------------------------------------------------------- HTTP

struct HttpResponse {
  int status = 0;
  std::string reason;
  std::string version;  // "HTTP/1.1"
  HeaderList headers;
  std::string body;
  std::vector<int> interim;  // 1xx statuses that came first

  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> all(std::string_view name) const;
  bool has(std::string_view name) const { return header(name).has_value(); }
};

// One TCP connection to 127.0.0.1:port with a read buffer.
class RawConnection {
 public:
  // Connects (retrying a refused connection for up to `patience`); throws on failure.
  explicit RawConnection(int port, Millis patience = 3s);
  // From another loopback address (127.0.0.2, ...), as a different client.
  RawConnection(int port, const std::string& fromAddress, Millis patience = 3s);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Sends every byte; false when the connection is broken.
  bool send(std::string_view bytes);
  // Everything that arrives within `d` (less when the peer closes first).
  std::string readFor(Millis d);
  // Up to and including `marker`; nullopt on timeout or end of stream.
  std::optional<std::string> readUntil(std::string_view marker, Millis timeout);
  // One response, skipping and recording 1xx answers. `head`: the request was HEAD.
  std::optional<HttpResponse> readResponse(Millis timeout, bool head = false);
  // True when the server closes the connection within `timeout`; what it
  // sends before closing is discarded.
  bool waitClosed(Millis timeout);
  // The peer closed its side (seen by a read).
  bool closed() const { return eof_; }
  // Whether the last response allows another request on this connection.
  bool reusable() const { return reusable_; }
  // Half-closes our side (shutdown SHUT_WR).
  void shutdownWrite();

 private:
  enum class Fill { Data, Eof, Timeout };
  Fill fill(std::chrono::steady_clock::time_point deadline);
  std::optional<std::string> line(std::chrono::steady_clock::time_point deadline);
  bool readExactly(std::size_t n, std::string& out, std::chrono::steady_clock::time_point deadline);

  void connect(int port, const std::string& fromAddress, Millis patience);

  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
  bool reusable_ = true;
};

// Opens one connection per request (from `fromAddress` when set), sends
// every request before reading any answer, then reads one answer from each,
// in order (nullopt when one does not come within `timeout`). For requests
// that must be in flight at the same time.
std::vector<std::optional<HttpResponse>> sendAtOnce(int port, const std::vector<std::string>& requests,
                                                    const std::string& fromAddress = "", Millis timeout = 60s);

class Client {
 public:
  Client(int port, std::string host);
  HttpResponse request(const std::string& method, const std::string& target, const HeaderList& headers = {},
                       const std::string& body = "");
  HttpResponse get(const std::string& target, const HeaderList& headers = {}) {
    return request("GET", target, headers);
  }
  HttpResponse head(const std::string& target, const HeaderList& headers = {}) {
    return request("HEAD", target, headers);
  }
  HttpResponse post(const std::string& target, const std::string& body, const HeaderList& headers = {}) {
    return request("POST", target, headers, body);
  }
  HttpResponse postJSON(const std::string& target, const std::string& json);
  HttpResponse patchJSON(const std::string& target, const std::string& json);
  HttpResponse del(const std::string& target, const HeaderList& headers = {}) {
    return request("DELETE", target, headers);
  }

  void setCookie(const std::string& name, const std::string& value) { cookies_[name] = value; }
  void clearCookies() { cookies_.clear(); }
  std::optional<std::string> cookie(const std::string& name) const;
  // Drops the kept-alive connection.
  void disconnect() { conn_.reset(); }
  const std::string& host() const { return host_; }
  int port() const { return port_; }
  // Whether requests to /api/ are recorded (see QUORVEL_RECORD_DIR): on for the application host.
  bool recordsApi = false;

  Millis timeout = 30s;

 private:
  HttpResponse send(const std::string& method, const std::string& target, const HeaderList& headers,
                    const std::string& body);
  int port_;
  std::string host_;
  std::unique_ptr<RawConnection> conn_;
  std::map<std::string, std::string> cookies_;
};

// ---------------------------------------------------------------- Service

struct ServiceOptions {
  std::string baseDomain = "quorvel.test";
  // Overrides of the service's environment; std::nullopt removes a variable.
  std::map<std::string, std::optional<std::string>> env;
  // Empty: the service gets a fresh database of its own.
  std::string databaseURL;
  bool waitForListening = true;
  Millis startTimeout = 60s;
  // The process's limit of open files (soft and hard); 0: the test's own.
  unsigned openFileLimit = 0;
};

struct TestUser {
  std::int64_t id = 0;
  std::string username;
  std::string password;
  std::string token;  // session token after signIn
};

class Service {
 public:
  explicit Service(ServiceOptions options = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Starts the process (again); waits for "listening on" when the options say so.
  void start();
  void signal(int sig);
  // Waits until no signal is pending for the process and every one of its
  // threads sleeps: the signals sent before have been taken and what they
  // started has run up to a wait. False on timeout or when it has ended.
  bool waitSettled(Millis timeout);
  std::optional<int> waitExit(Millis timeout);
  // SIGTERM, then the exit status (-1 after killing a process that did not stop in time).
  int stop(Millis timeout = 30s);
  bool running() const { return pid_ > 0; }
  int pid() const { return pid_; }

  std::vector<std::string> lines() const;     // as written, with date and time
  std::vector<std::string> messages() const;  // without the "YYYY/MM/DD HH:MM:SS " prefix
  std::string log() const;                    // messages joined by line feeds
  bool waitForLine(std::string_view needle, Millis timeout);
  // Waits for the listening line and then for the port to accept a connection.
  bool waitUntilServing(Millis timeout);
  std::optional<std::string> bannerCode() const;

  int port() const { return port_; }
  const std::string& baseDomain() const { return options_.baseDomain; }
  const std::string& dataDir() const { return dataDir_; }
  const std::string& databaseURL() const { return databaseURL_; }
  Sql& sql();
  Client client(std::string host = "") const;

  TestUser createUser(const std::string& username, const std::string& password, bool admin = false);
  // A user with a session: the cookie "quorvel_session" is set on `c`.
  TestUser signIn(Client& c, const std::string& username, bool admin = false);

 private:
  void reap(int status);

  ServiceOptions options_;
  std::unique_ptr<TestDatabase> ownDb_;
  std::unique_ptr<Sql> sql_;
  std::string databaseURL_, dataDir_;
  std::string portFile_;  // where the service writes the port it bound
  int port_ = 0;          // 0 until the first start has bound one
  int pid_ = -1;
  std::optional<int> exitStatus_;
  std::thread reader_;

  struct LogState {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> lines;
    bool eof = false;
  };
  std::shared_ptr<LogState> log_;
};

// An upload in progress elsewhere: an open transaction that has written to
// "files" (a row of a new artifact of a new user) and holds its lock until
// it ends, on a connection of its own.
struct HeldUpload {
  explicit HeldUpload(Service& svc);
  Sql sql;
  std::string artifact;
};

// A test suite that shares one service: started before the suite's first
// test with Suite::options(), stopped after its last. A suite that needs
// more at start defines its own SetUpTestSuite and calls this one first.
template <class Suite>
class ServiceSuite : public testing::Test {
 protected:
  static ServiceOptions options() { return {}; }
  static void SetUpTestSuite() {
    if (haveEnv()) svc_ = new Service(Suite::options());
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }
  void SetUp() override {
    E2E_REQUIRE_ENV();
    ASSERT_TRUE(svc_ && svc_->running());
  }
  static Service& svc() { return *svc_; }
  static inline Service* svc_ = nullptr;
};

}  // namespace e2e
