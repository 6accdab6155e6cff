/*
 * Runs a service binary as a child process against real PostgreSQL databases, so that tests can
 * drive it over HTTP, raw sockets and SQL. A Service prepares a database, a data folder and an
 * environment, forks the binary, and has a reader thread gather its output into a shared log that
 * the waiting methods watch. A Client builds requests, keeps cookies and talks through a
 * RawConnection, whose buffer holds bytes received but not yet parsed. The cluster types run
 * servers for tests that stop or pause one, and TcpProxy sits on a local port to record or freeze
 * traffic. Failed setup throws, while waits mostly report a timeout through their return value.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <iostream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

// A variable that is set but empty counts as unset and gives the fallback.
std::string getenvOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

// Comparing the sizes first keeps std::equal from reading past the end of b. The casts matter
// because tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A carriage return is stripped at the end only, where a line cut at a bare newline would leave
// it.
std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// mkdtemp replaces the six X characters in place, so it needs a writable, zero-terminated copy of
// the template. The folder it creates is open to the current user alone.
std::string makeTempDir(const char* prefix) {
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/" + prefix + "XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) fail("mkdtemp: " + std::string(std::strerror(errno)));
  return buf.data();
}

// Gives the command's exit code, or -1 when the shell could not be run or was ended by a signal.
int runCommand(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Nothing can be escaped inside single quotes, so each quote closes the string, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// The shape has 20 characters, the same count that Service::messages() erases, so the two must
// change together. A 'd' stands for one digit and the rest must match exactly; the values are not
// checked, so month 99 passes.
bool isLogPrefix(std::string_view l) {
  // "2031/01/05 09:07:03 "
  static constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
  if (l.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(l[i])) : l[i] != shape[i]) return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------- environment

bool haveEnv() { return !testClusterURL().empty(); }
// An empty result means that no cluster is configured: haveEnv() then returns false and
// TestDatabase refuses to start.
std::string testClusterURL() { return getenvOr("QUORVEL_TEST_DATABASE_URL", ""); }
std::string binaryPath() { return getenvOr("QUORVEL_BINARY", QUORVEL_DEFAULT_BINARY); }
std::string sourceDir() { return QUORVEL_SOURCE_DIR; }

// Binding to port 0 makes the kernel choose a port, which getsockname then reads back. The socket
// is closed before returning, so the number is not reserved for the caller.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("bind");
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Lists what lies below the data folder's tmp directory, as sorted paths relative to it: tmp/a/b
// is returned as a/b. A missing tmp directory gives an empty list.
std::vector<std::string> stagedFiles(const std::string& dataDir) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  const fs::path root = fs::path(dataDir) / "tmp";
  // The error_code overloads keep a missing folder, or an entry removed while the walk runs, from
  // throwing.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (!it->is_directory(ec)) out.push_back(it->path().string().substr(root.string().size() + 1));
  std::sort(out.begin(), out.end());
  return out;
}

// Binds the socket to the given source address and a port picked here. On failure errno tells why,
// and RawConnection::connect() reads it for its message.
bool bindSource(int fd, const std::string& address) {
  // Below 32768, where Linux's ephemeral ports start, and above the ports
  // that services are usually configured on.
  constexpr int kFirst = 20000, kCount = 12000;
  // Shared by all threads of the process. The random start makes it unlikely that test processes
  // running side by side try the same ports in step.
  static std::atomic<int> next{static_cast<int>(std::random_device{}() % kCount)};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
    errno = EINVAL;
    return false;
  }
  for (int tries = 0; tries < 1000; ++tries) {
    // The remainder wraps the range around: a counter of 11999 gives port 31999, and 12000 gives
    // 20000 again.
    a.sin_port = htons(static_cast<std::uint16_t>(kFirst + next++ % kCount));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
    // Only a port already in use is worth another try; an address that this machine lacks would
    // fail the same way each time.
    if (errno != EADDRINUSE) return false;
  }
  return false;
}

std::string randomHex(std::size_t chars) {
  static std::mutex mu;
  static std::mt19937_64 rng(std::random_device{}());
  // The generator is shared and not thread-safe, so one caller at a time draws from it.
  std::lock_guard lock(mu);
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < chars; ++i) s += digits[rng() % 16];
  return s;
}

std::string databaseURLWithName(const std::string& url, const std::string& name) {
  auto scheme = url.find("://");
  auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  auto query = url.find('?');
  if (slash == std::string::npos || (query != std::string::npos && slash > query)) {
    std::string base = query == std::string::npos ? url : url.substr(0, query);
    std::string rest = query == std::string::npos ? "" : url.substr(query);
    return base + "/" + name + rest;
  }
  std::string rest = query == std::string::npos ? "" : url.substr(query);
  return url.substr(0, slash) + "/" + name + rest;
}

std::string databaseURLWithPort(const std::string& url, int port) {
  auto scheme = url.find("://");
  std::size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
  auto at = url.find('@', hostStart);
  auto end = url.find_first_of("/?", hostStart);
  // An '@' counts only before the path or query begins; a later one is part of those.
  if (at != std::string::npos && (end == std::string::npos || at < end)) hostStart = at + 1;
  if (end == std::string::npos) end = url.size();
  std::string hostport = url.substr(hostStart, end - hostStart);
  auto colon = hostport.rfind(':');
  // In a bracketed IPv6 host the last colon may belong to the address. In [::1] a ']' follows it,
  // so nothing is cut; in [::1]:5432 none follows, and :5432 goes.
  if (colon != std::string::npos && hostport.find(']', colon) == std::string::npos) hostport.resize(colon);
  return url.substr(0, hostStart) + hostport + ":" + std::to_string(port) + url.substr(end);
}

std::string bcryptHash(const std::string& password, int cost) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // With no random bytes passed in, the library draws the salt from the system itself, so the same
  // password hashes differently on each call.
  if (!crypt_gensalt_rn("$2a$", static_cast<unsigned long>(cost), nullptr, 0, salt, sizeof salt)) fail("crypt_gensalt_rn");
  // The work area is many kilobytes large, so it goes on the heap. The hash points into it and is
  // copied into the returned string before the area is freed.
  auto data = std::make_unique<crypt_data>();
  const char* h = crypt_rn(password.c_str(), salt, data.get(), sizeof(crypt_data));
  // The crypt library marks a failure with a null pointer or with a string that starts with '*',
  // which must not be stored as a hash.
  if (!h || h[0] == '*') fail("crypt_rn");
  return h;
}

// ---------------------------------------------------------------- SQL

Sql::Sql(const std::string& url) {
  conn_ = PQconnectdb(url.c_str());
  if (PQstatus(conn_) != CONNECTION_OK) {
    // PQfinish frees the message along with the connection, so it is copied first. The destructor
    // does not run when this constructor throws, so the connection must be released here.
    std::string err = PQerrorMessage(conn_);
    PQfinish(conn_);
    conn_ = nullptr;
    fail("connect " + url + ": " + err);
  }
  // Keeps notices, such as the one for dropping something that does not exist, out of the test
  // output.
  PQclear(PQexec(conn_, "SET client_min_messages = warning"));
}

Sql::~Sql() {
  if (conn_) PQfinish(conn_);
}

// Runs one statement and returns its rows as text, with nullopt for NULL in both parameters and
// results. A statement that yields no rows gives an empty list, and an SQL error throws.
// PostgreSQL accepts just one command per call when it is sent with parameters.
std::vector<SqlRow> Sql::exec(const std::string& sql, const SqlParams& params) {
  std::vector<const char*> values;
  // These pointers refer to the caller's strings, which stay alive for the whole call.
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  // Passing no types lets the server infer them from the statement, and the lengths can be left
  // out because the parameters are zero-terminated text. The final 0 asks for results as text too.
  PGresult* r = PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                             nullptr, 0);
  auto st = PQresultStatus(r);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    // The text belongs to the result and must be copied before PQclear frees it.
    std::string err = PQresultErrorMessage(r);
    PQclear(r);
    fail("SQL failed: " + sql + ": " + err);
  }
  std::vector<SqlRow> rows;
  for (int i = 0; i < PQntuples(r); ++i) {
    SqlRow row;
    for (int j = 0; j < PQnfields(r); ++j) {
      if (PQgetisnull(r, i, j))
        row.emplace_back(std::nullopt);
      else
        row.emplace_back(std::string(PQgetvalue(r, i, j), static_cast<std::size_t>(PQgetlength(r, i, j))));
    }
    rows.push_back(std::move(row));
  }
  PQclear(r);
  return rows;
}

// The first column of the first row. No row at all and a NULL in that place both give nullopt, so
// a caller that must tell them apart needs exec().
std::optional<std::string> Sql::value(const std::string& sql, const SqlParams& params) {
  auto rows = exec(sql, params);
  if (rows.empty() || rows[0].empty()) return std::nullopt;
  return rows[0][0];
}

TestDatabase::TestDatabase(std::string clusterURL) : cluster_(std::move(clusterURL)) {
  if (cluster_.empty()) fail("QUORVEL_TEST_DATABASE_URL is not set");
  // The name is put straight into the statement, because CREATE DATABASE takes no parameters.
  // Lower-case letters, digits and an underscore need no quoting there, and the random part keeps
  // parallel tests apart.
  name_ = "e2e_" + randomHex(16);
  Sql admin(cluster_);
  admin.exec("CREATE DATABASE " + name_);
  url_ = databaseURLWithName(cluster_, name_);
}

// An exception leaving a destructor would end the whole test program, so a failed drop is only
// printed.
TestDatabase::~TestDatabase() {
  try {
    Sql admin(cluster_);
    // FORCE ends sessions that are still connected, which would otherwise make the server refuse
    // the drop.
    admin.exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  } catch (const std::exception& e) {
    std::cerr << "dropping test database " << name_ << ": " << e.what() << "\n";
  }
}

PrivateCluster::PrivateCluster() {
  root_ = makeTempDir("quorvel-pg-");
  // The server runs as its own user, which must reach the data folder.
  ::chmod(root_.c_str(), 0755);
  dir_ = root_ + "/data";
  // Chosen once and kept, so a cluster that is stopped and started again has the same folder, port
  // and url().
  port_ = freePort();
  start();
}

PrivateCluster::~PrivateCluster() {
  // The server must be down before its files are deleted under it.
  stop();
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

// Does nothing when already running. The flag is set only after the script succeeds, so a failed
// start leaves nothing for stop() to do.
void PrivateCluster::start() {
  if (running_) return;
  std::string cmd = "PG_FSYNC=off " + shellQuote(sourceDir() + "/scripts/pg.sh") + " start " + shellQuote(dir_) + " " +
                    std::to_string(port_);
  if (runCommand(cmd) != 0) fail("could not start a private PostgreSQL: " + cmd);
  running_ = true;
}

void PrivateCluster::stop() {
  if (!running_) return;
  runCommand(shellQuote(sourceDir() + "/scripts/pg.sh") + " stop " + shellQuote(dir_));
  running_ = false;
}

std::string PrivateCluster::url() const {
  return "postgres://postgres@127.0.0.1:" + std::to_string(port_) + "/quorvel?sslmode=disable";
}

// Copies the primary's port and keeps no reference to the primary, so later starts pass the same
// port to the script.
ReplicaCluster::ReplicaCluster(const PrivateCluster& primary) : primaryPort_(primary.port()) {
  root_ = makeTempDir("quorvel-pg-replica-");
  ::chmod(root_.c_str(), 0755);
  dir_ = root_ + "/data";
  port_ = freePort();
  start();
}

ReplicaCluster::~ReplicaCluster() {
  stop();
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

void ReplicaCluster::start() {
  if (running_) return;
  std::string cmd = "PG_FSYNC=off " + shellQuote(sourceDir() + "/scripts/pg.sh") + " replica " + shellQuote(dir_) +
                    " " + std::to_string(port_) + " " + std::to_string(primaryPort_);
  if (runCommand(cmd) != 0) fail("could not start a PostgreSQL replica: " + cmd);
  running_ = true;
}

void ReplicaCluster::stop() {
  if (!running_) return;
  runCommand(shellQuote(sourceDir() + "/scripts/pg.sh") + " stop " + shellQuote(dir_));
  running_ = false;
}

std::string ReplicaCluster::url() const {
  return "postgres://postgres@127.0.0.1:" + std::to_string(port_) + "/quorvel?sslmode=disable";
}

// Returns once replay has really stopped. From then on, changes made on the primary stay invisible
// on this replica until resumeReplay().
void ReplicaCluster::pauseReplay() {
  Sql replica(url());
  replica.exec("SELECT pg_wal_replay_pause()");
  // The pause is a request that recovery honours before its next record.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (replica.value("SELECT pg_get_wal_replay_pause_state()") != "paused") {
    if (std::chrono::steady_clock::now() > deadline) fail("the replica did not pause");
    std::this_thread::sleep_for(20ms);
  }
}

void ReplicaCluster::resumeReplay() { Sql(url()).exec("SELECT pg_wal_replay_resume()"); }

// Waits until this replica has replayed everything the primary had written at the time of the
// call. With replay paused short of that point it throws after 30 seconds.
void ReplicaCluster::catchUp(const PrivateCluster& primary) {
  // Read once, before the loop: later writes on the primary then do not move the target.
  const auto lsn = Sql(primary.url()).value("SELECT pg_current_wal_lsn()::text");
  Sql replica(url());
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // The result is NULL while nothing has been replayed yet; that differs from "t" as well, so the
  // loop goes on waiting.
  while (replica.value("SELECT pg_last_wal_replay_lsn() >= $1::pg_lsn", {lsn}) != "t") {
    if (std::chrono::steady_clock::now() > deadline) fail("the replica did not catch up");
    std::this_thread::sleep_for(20ms);
  }
}

// ---------------------------------------------------------------- TCP proxy

struct TcpProxy::State {
  int listenFd = -1;
  int targetPort = 0;
  std::atomic<bool> paused{false};
  std::atomic<bool> stopping{false};
  // Guards threads, which the accept loop extends while the destructor empties it.
  std::mutex mu;
  std::vector<std::thread> threads;
  // Guards sent, which several pumps append to while tests read it.
  std::mutex sentMu;
  std::string sent;  // from the clients
  std::atomic<int> accepted{0};
  // Guards clientFds and also the closing of those descriptors, so that holding() cannot peek at a
  // number that was closed and given to another socket.
  std::mutex openMu;
  std::vector<int> clientFds;  // of the pumps still running

  // Whether a client's unread bytes hold `bytes`.
  bool holding(std::string_view bytes) {
    std::lock_guard lock(openMu);
    std::string buf(1 << 16, '\0');
    for (int fd : clientFds) {
      // Peeking leaves the bytes in the kernel for the pump to forward later. At most the first 64
      // KiB waiting on each connection are looked at.
      ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_PEEK | MSG_DONTWAIT);
      if (n > 0 && std::string_view(buf.data(), static_cast<std::size_t>(n)).find(bytes) != std::string_view::npos)
        return true;
    }
    return false;
  }

  // Carries bytes both ways between the client a and the target b on one thread. When either side
  // ends or fails, both sockets are closed, so a half-closed connection is not passed on as such.
  void pump(int a, int b) {
    char buf[16384];
    while (!stopping) {
      // While paused nothing is read, so bytes pile up in the kernel's buffers, where holding()
      // can find them.
      if (paused) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      // The short timeout lets the loop notice stopping and paused on an idle connection.
      int n = ::poll(fds, 2, 20);
      if (n < 0 && errno != EINTR) break;
      // The pause may have begun during the poll. Checking again leaves the bytes that just
      // arrived unread.
      if (n <= 0 || paused) continue;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        // A hang-up or an error also leads to recv, which first hands out data still buffered and
        // then reports the end.
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t got = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (got <= 0) {
          done = true;
          break;
        }
        int to = i == 0 ? b : a;
        // Index 0 is the client's side. The bytes are recorded before they are forwarded, so
        // whatever the target has received is already in sent.
        if (i == 0) {
          std::lock_guard lock(sentMu);
          sent.append(buf, static_cast<std::size_t>(got));
        }
        // send may take only part of the buffer, so the rest is offered again until all of it is
        // gone.
        for (ssize_t off = 0; off < got;) {
          ssize_t w = ::send(to, buf + off, static_cast<std::size_t>(got - off), MSG_NOSIGNAL);
          if (w <= 0) {
            done = true;
            break;
          }
          off += w;
        }
      }
      if (done) break;
    }
    {
      std::lock_guard lock(openMu);
      std::erase(clientFds, a);
      ::close(a);
    }
    ::close(b);
  }

  void acceptLoop() {
    while (!stopping) {
      pollfd p{listenFd, POLLIN, 0};
      // Waking up every 50 ms is what lets the loop see stopping when nobody connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Counted before the target is contacted, so a client that is dropped because the target
      // refuses counts too.
      ++accepted;
      int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(targetPort));
      if (t < 0 || ::connect(t, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(c);
        if (t >= 0) ::close(t);
        continue;
      }
      {
        std::lock_guard lock(openMu);
        clientFds.push_back(c);
      }
      std::lock_guard lock(mu);
      // Capturing this is sound because ~TcpProxy joins every pump before it lets go of the state.
      threads.emplace_back([this, c, t] { pump(c, t); });
    }
  }
};

TcpProxy::TcpProxy(int targetPort) : state_(std::make_shared<State>()) {
  state_->targetPort = targetPort;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at 0, so the kernel picks one, and getsockname below finds out which.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) fail("proxy listen");
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  state_->listenFd = fd;
  std::lock_guard lock(state_->mu);
  // The thread gets a plain pointer and no share in the ownership; the destructor's join keeps the
  // state alive long enough.
  state_->threads.emplace_back([s = state_.get()] { s->acceptLoop(); });
}

TcpProxy::~TcpProxy() {
  // Must come before the joins, since the loops end only when they see this flag.
  state_->stopping = true;
  // The accept loop may still add a thread: join until none are left.
  for (;;) {
    std::vector<std::thread> ts;
    {
      std::lock_guard lock(state_->mu);
      // The list is taken out under the lock but joined without it: the accept loop needs the same
      // lock to add a pump, and joining it while holding the lock would deadlock. A pump added
      // meanwhile is found in the next round.
      ts.swap(state_->threads);
    }
    if (ts.empty()) break;
    for (auto& t : ts) t.join();
  }
  ::close(state_->listenFd);
}

// Takes effect at each pump's next check, so a chunk already read is still forwarded. New
// connections are accepted and joined to the target during a pause; only their bytes wait.
void TcpProxy::pause() { state_->paused = true; }
void TcpProxy::resume() { state_->paused = false; }
std::string TcpProxy::fromClients() const {
  std::lock_guard lock(state_->sentMu);
  return state_->sent;
}
int TcpProxy::accepted() const { return state_->accepted; }
// Waits until a client's bytes are stuck in the proxy, which is dependable only after pause(),
// since a running pump would soon read them. It shows that a request has left the client without
// having reached the target.
bool TcpProxy::waitHolding(std::string_view bytes, Millis timeout) const {
  for (auto deadline = std::chrono::steady_clock::now() + timeout; !state_->holding(bytes);) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// ---------------------------------------------------------------- HTTP

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::vector<std::string> HttpResponse::all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) out.push_back(v);
  return out;
}

RawConnection::RawConnection(int port, Millis patience) { connect(port, "", patience); }

RawConnection::RawConnection(int port, const std::string& fromAddress, Millis patience) {
  connect(port, fromAddress, patience);
}

// Tries again while the connection is refused, until patience runs out, so a test may connect to a
// server that is still coming up. Any other error throws at once. Each try uses a new socket,
// bound again if a source address is given.
void RawConnection::connect(int port, const std::string& fromAddress, Millis patience) {
  auto deadline = Clock::now() + patience;
  for (;;) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) fail("socket");
    if (!fromAddress.empty()) {
      if (!bindSource(fd_, fromAddress)) {
        // close() may change errno, so it is saved for the message.
        const int err = errno;
        ::close(fd_);
        fd_ = -1;
        fail("bind to " + fromAddress + ": " + std::strerror(err));
      }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
    int err = errno;
    ::close(fd_);
    fd_ = -1;
    if (err != ECONNREFUSED || Clock::now() > deadline)
      fail("connect to 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(err));
    std::this_thread::sleep_for(20ms);
  }
  // Sends small writes at once, without waiting for the peer to acknowledge earlier ones. Tests
  // that send a request in pieces depend on that for their timing.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

// Returns false when the peer is gone. MSG_NOSIGNAL turns what would be a fatal SIGPIPE into an
// error, and the loop finishes partial sends.
bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void RawConnection::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

// Adds the result of one recv to buf_; the reading methods below all get their bytes through it.
// The deadline is a point in time, so repeated calls share one time limit. After the end has been
// seen it returns Eof at once, while bytes received earlier stay in buf_.
RawConnection::Fill RawConnection::fill(Clock::time_point deadline) {
  if (eof_) return Fill::Eof;
  for (;;) {
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    // Exactly 0 ms left still polls once without waiting, so data that has already arrived is
    // picked up.
    if (left < 0) return Fill::Timeout;
    pollfd p{fd_, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return Fill::Timeout;
    char tmp[65536];
    ssize_t got = ::recv(fd_, tmp, sizeof tmp, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      eof_ = true;  // a reset counts as the end, too
      return Fill::Eof;
    }
    buf_.append(tmp, static_cast<std::size_t>(got));
    return Fill::Data;
  }
}

// Collects whatever arrives within d, including bytes left over from earlier reads, and returns
// sooner if the connection ends.
std::string RawConnection::readFor(Millis d) {
  auto deadline = Clock::now() + d;
  while (fill(deadline) == Fill::Data) {
  }
  return std::exchange(buf_, {});
}

// The result includes the marker, and bytes behind it stay buffered for the next read. On a
// timeout or end of connection nothing is consumed.
std::optional<std::string> RawConnection::readUntil(std::string_view marker, Millis timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (auto pos = buf_.find(marker); pos != std::string::npos) {
      std::string out = buf_.substr(0, pos + marker.size());
      buf_.erase(0, pos + marker.size());
      return out;
    }
    if (fill(deadline) != Fill::Data) return std::nullopt;
  }
}

bool RawConnection::waitClosed(Millis timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Everything received is thrown away here, leftovers included, so no response can be read
    // after this call.
    buf_.clear();
    auto f = fill(deadline);
    if (f == Fill::Eof) return true;
    if (f == Fill::Timeout) return false;
  }
}

std::optional<std::string> RawConnection::line(Clock::time_point deadline) {
  for (;;) {
    if (auto pos = buf_.find("\r\n"); pos != std::string::npos) {
      std::string out = buf_.substr(0, pos);
      buf_.erase(0, pos + 2);
      return out;
    }
    if (fill(deadline) != Fill::Data) return std::nullopt;
  }
}

// Appends to out without clearing it, which is how the chunks of a body add up in readResponse().
// When too few bytes arrive, out and the buffer keep what they had.
bool RawConnection::readExactly(std::size_t n, std::string& out, Clock::time_point deadline) {
  while (buf_.size() < n)
    if (fill(deadline) != Fill::Data) return false;
  out.append(buf_, 0, n);
  buf_.erase(0, n);
  return true;
}

// Reads one response under a single deadline for all its parts. A timeout or an early end gives
// nullopt, and malformed lines throw. Bytes behind the response stay buffered for the next one.
// The caller must say when the request was a HEAD, because the headers may then announce a body
// that never comes.
std::optional<HttpResponse> RawConnection::readResponse(Millis timeout, bool head) {
  auto deadline = Clock::now() + timeout;
  HttpResponse r;
  for (;;) {
    auto status = line(deadline);
    if (!status) return std::nullopt;
    std::istringstream in(*status);
    in >> r.version >> r.status;
    std::getline(in, r.reason);
    r.reason = trim(r.reason);
    if (r.version.rfind("HTTP/", 0) != 0 || r.status < 100) fail("malformed status line: " + *status);
    r.headers.clear();
    for (;;) {
      auto h = line(deadline);
      if (!h) return std::nullopt;
      if (h->empty()) break;
      auto colon = h->find(':');
      if (colon == std::string::npos) fail("malformed header line: " + *h);
      r.headers.emplace_back(h->substr(0, colon), trim(std::string_view(*h).substr(colon + 1)));
    }
    // Interim answers such as 100 have no body and are followed by the real response, so only
    // their status is kept. 101 is final, since the connection then changes to another protocol.
    if (r.status >= 100 && r.status < 200 && r.status != 101) {
      r.interim.push_back(r.status);
      continue;
    }
    break;
  }

  auto connection = lower(r.header("Connection").value_or(""));
  // HTTP/1.1 keeps a connection open unless told to close it; older versions close it unless told
  // to keep it alive.
  reusable_ = r.version == "HTTP/1.1" ? connection.find("close") == std::string::npos
                                      : connection.find("keep-alive") != std::string::npos;

  if (head || r.status == 204 || r.status == 304) return r;
  auto te = lower(r.header("Transfer-Encoding").value_or(""));
  if (te.find("chunked") != std::string::npos) {
    for (;;) {
      auto sizeLine = line(deadline);
      if (!sizeLine) return std::nullopt;
      // The size is hexadecimal and parsing stops at the first other character, so "1a;x=y" reads
      // as 26 and the chunk extension is ignored.
      std::size_t size = std::stoul(*sizeLine, nullptr, 16);
      if (size == 0) {
        for (;;) {  // trailers
          auto t = line(deadline);
          if (!t) return std::nullopt;
          if (t->empty()) break;
        }
        break;
      }
      if (!readExactly(size, r.body, deadline)) return std::nullopt;
      // Every chunk is followed by a line end that belongs neither to its data nor to its size.
      std::string crlf;
      if (!readExactly(2, crlf, deadline)) return std::nullopt;
    }
  } else if (auto cl = r.header("Content-Length")) {
    if (!readExactly(std::stoul(*cl), r.body, deadline)) return std::nullopt;
  } else {
    // Delimited by the end of the connection.
    for (;;) {
      auto f = fill(deadline);
      if (f == Fill::Eof) break;
      if (f == Fill::Timeout) return std::nullopt;
    }
    // The end of the connection marked the end of the body, so there is nothing left to send
    // another request on.
    r.body = std::exchange(buf_, {});
    reusable_ = false;
  }
  return r;
}

// Opens all connections first, then sends every request, and only then reads, so the requests
// overlap at the server. Answers keep the order of the requests, with nullopt where sending failed
// or no full response came. The timeout applies to each answer separately.
std::vector<std::optional<HttpResponse>> sendAtOnce(int port, const std::vector<std::string>& requests,
                                                    const std::string& fromAddress, Millis timeout) {
  std::vector<std::unique_ptr<RawConnection>> conns;
  conns.reserve(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i)
    conns.push_back(fromAddress.empty() ? std::make_unique<RawConnection>(port)
                                        : std::make_unique<RawConnection>(port, fromAddress));
  std::vector<bool> sent;
  for (std::size_t i = 0; i < requests.size(); ++i) sent.push_back(conns[i]->send(requests[i]));
  std::vector<std::optional<HttpResponse>> answers;
  for (std::size_t i = 0; i < requests.size(); ++i)
    answers.push_back(sent[i] ? conns[i]->readResponse(timeout) : std::nullopt);
  return answers;
}

Client::Client(int port, std::string host) : port_(port), host_(std::move(host)) {}

std::optional<std::string> Client::cookie(const std::string& name) const {
  auto it = cookies_.find(name);
  if (it == cookies_.end()) return std::nullopt;
  return it->second;
}

namespace {

void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// Bodies larger than this are recorded without their bytes.
constexpr std::size_t kRecordedBodyBytes = 1 << 20;

void appendBody(std::string& out, std::string_view key, std::string_view body) {
  out += ",\"" + std::string(key) + "\":";
  // The null tells a body that was left out from an empty one, which is written as "". A body of
  // exactly 1 MiB is still recorded.
  if (body.size() > kRecordedBodyBytes)
    out += "null";
  else
    appendJsonString(out, body);
}

// One line of QUORVEL_RECORD_DIR/api.jsonl: the request, its answer and the test that sent it.
void recordApiExchange(const std::string& method, const std::string& target, const HeaderList& headers,
                       const std::string& body, const HttpResponse& r) {
  const char* dir = std::getenv("QUORVEL_RECORD_DIR");
  // Recording is off unless the variable names a folder.
  if (!dir || !*dir) return;
  const std::string file = std::string(dir) + "/api.jsonl";
  std::string contentType;
  for (const auto& [k, v] : headers)
    if (iequals(k, "Content-Type")) contentType = v;
  // Stays empty when the request is sent outside a running test.
  std::string test;
  if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info())
    test = std::string(info->test_suite_name()) + "." + info->name();
  std::string line = "{\"source\":";
  appendJsonString(line, test);
  line += ",\"method\":";
  appendJsonString(line, method);
  line += ",\"target\":";
  appendJsonString(line, target);
  line += ",\"bearer\":";
  // Only the presence of an Authorization header is noted; its value stays out of the record.
  bool bearer = false;
  for (const auto& [k, v] : headers)
    if (iequals(k, "Authorization")) bearer = true;
  line += bearer ? "true" : "false";
  line += ",\"request_type\":";
  appendJsonString(line, contentType);
  appendBody(line, "request_body", body);
  line += ",\"status\":" + std::to_string(r.status) + ",\"type\":";
  appendJsonString(line, r.header("Content-Type").value_or(""));
  line += ",\"retry_after\":";
  appendJsonString(line, r.header("Retry-After").value_or(""));
  appendBody(line, "body", method == "HEAD" ? std::string_view() : std::string_view(r.body));
  line += "}\n";
  // One write on a file opened for appending: lines of parallel tests do not interleave.
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // Recording is a side product: neither a failed open nor a failed write makes the test fail.
  [[maybe_unused]] const auto written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

// The path as the router sees it: escaped letters of "/api" count.
bool isApiTarget(const std::string& target) {
  std::string path = target.substr(0, target.find('?'));
  std::string decoded;
  // Five decoded characters are enough to tell "/api/" from anything else. For example "/%61pi/x"
  // decodes to "/api/" and matches, while "/apix" does not. A '%' without two hex digits behind it
  // is taken literally.
  for (std::size_t i = 0; i < path.size() && decoded.size() < 5; ++i) {
    if (path[i] == '%' && i + 2 < path.size() && std::isxdigit(static_cast<unsigned char>(path[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(path[i + 2]))) {
      decoded += static_cast<char>(std::stoi(path.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      decoded += path[i];
    }
  }
  return decoded.starts_with("/api/") || decoded == "/api";
}

}  // namespace

HttpResponse Client::request(const std::string& method, const std::string& target, const HeaderList& headers,
                             const std::string& body) {
  // If this throws, nothing is recorded, so each record has a complete response.
  HttpResponse r = send(method, target, headers, body);
  // A Host header of the test's own may name another host than the client's.
  const bool ownHost = std::none_of(headers.begin(), headers.end(),
                                    [&](const auto& h) { return iequals(h.first, "Host") && h.second != host_; });
  if (recordsApi && ownHost && isApiTarget(target)) recordApiExchange(method, target, headers, body, r);
  return r;
}

// Builds the request, sends it over the kept connection or a new one, and stores the cookies of
// the answer. Headers given by the caller replace the automatic ones of the same name, so a test
// can send a false Content-Length or its own cookies.
HttpResponse Client::send(const std::string& method, const std::string& target, const HeaderList& headers,
                          const std::string& body) {
  auto has = [&](std::string_view name) {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
  };
  std::string msg = method + " " + target + " HTTP/1.1\r\n";
  if (!has("Host")) msg += "Host: " + host_ + "\r\n";
  if (!has("Cookie") && !cookies_.empty()) {
    std::string c;
    for (const auto& [k, v] : cookies_) c += (c.empty() ? "" : "; ") + k + "=" + v;
    msg += "Cookie: " + c + "\r\n";
  }
  // A POST, PUT or PATCH without a body still states a length of 0, so the server need not guess
  // whether one follows.
  if (!has("Content-Length") && !has("Transfer-Encoding") &&
      (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH"))
    msg += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& [k, v] : headers) msg += k + ": " + v + "\r\n";
  msg += "\r\n";
  msg += body;

  // Runs at most twice. The second round happens only if a reused connection turned out to be
  // closed; a timeout is not retried, because the server may already have acted on the request.
  for (int attempt = 0;; ++attempt) {
    bool reused = conn_ != nullptr;
    if (!conn_) conn_ = std::make_unique<RawConnection>(port_);
    bool sent = conn_->send(msg);
    std::optional<HttpResponse> r;
    if (sent) r = conn_->readResponse(timeout, method == "HEAD");
    if (!r) {
      bool closed = !sent || conn_->closed();
      // The connection is dropped after any failure: a late answer left on it would be taken for
      // the answer to the next request.
      conn_.reset();
      // A kept-alive connection that the server had closed: once more on a new one.
      if (closed && reused && attempt == 0) continue;
      fail(method + " " + target + ": " + (closed ? "connection closed without a response" : "no response in time"));
    }
    if (!conn_->reusable()) conn_.reset();
    // The store maps names to values and ignores Path, Domain and Expires. With "sid=abc; Path=/;
    // Max-Age=0" the pair is "sid=abc" and the lower-cased rest contains "max-age=0", so sid is
    // removed. An empty value removes a cookie as well.
    for (const auto& sc : r->all("Set-Cookie")) {
      auto semi = sc.find(';');
      std::string pair = sc.substr(0, semi);
      auto eq = pair.find('=');
      if (eq == std::string::npos) continue;
      std::string name = trim(pair.substr(0, eq));
      std::string value = trim(pair.substr(eq + 1));
      std::string attrs = lower(semi == std::string::npos ? "" : sc.substr(semi));
      if (value.empty() || attrs.find("max-age=0") != std::string::npos)
        cookies_.erase(name);
      else
        cookies_[name] = value;
    }
    return std::move(*r);
  }
}

HttpResponse Client::postJSON(const std::string& target, const std::string& json) {
  return request("POST", target, {{"Content-Type", "application/json"}}, json);
}

HttpResponse Client::patchJSON(const std::string& target, const std::string& json) {
  return request("PATCH", target, {{"Content-Type", "application/json"}}, json);
}

// ---------------------------------------------------------------- Service

Service::Service(ServiceOptions options) : options_(std::move(options)), log_(std::make_shared<LogState>()) {
  // Without a URL the service gets a database of its own, which is dropped along with it. A
  // database passed in is left to the caller.
  if (options_.databaseURL.empty()) {
    ownDb_ = std::make_unique<TestDatabase>();
    databaseURL_ = ownDb_->url();
  } else {
    databaseURL_ = options_.databaseURL;
  }
  dataDir_ = makeTempDir("quorvel-e2e-data-");
  // Lies beside the data folder and not inside it, so tests that look through the folder do not
  // meet it, and cleaning up has to remove it separately.
  portFile_ = dataDir_ + ".port";
  try {
    start();
  } catch (...) {
    // The destructor does not run for a constructor that throws: stop
    // what start() left running, or the reader thread ends the program.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
      pid_ = -1;
    }
    // The reader ends when the pipe's last writer is gone, which is why the process is killed
    // before this join.
    if (reader_.joinable()) reader_.join();
    std::error_code ec;
    std::filesystem::remove_all(dataDir_, ec);
    std::filesystem::remove(portFile_, ec);
    throw;
  }
}

namespace {

// The port in a file the service wrote (whole, by rename), once it is there.
std::optional<int> readPortFile(const std::string& path) {
  std::ifstream in(path);
  int port = 0;
  // An unreadable or impossible number is treated as not written yet, so the caller keeps polling.
  if (!(in >> port) || port <= 0 || port > 65535) return std::nullopt;
  return port;
}

// Only tests whether a connection is taken; it is closed again without a byte being sent.
bool acceptsConnections(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

Service::~Service() {
  if (pid_ > 0) {
    // A normal stop first, so that a sanitized build gets to its exit checks.
    signal(SIGTERM);
    // Goes through reap(), so a sanitizer report written during shutdown still fails the test.
    if (!waitExit(15s)) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
      pid_ = -1;
    }
  }
  // Must follow the end of the process, because the reader runs until the pipe closes. After it
  // the log is complete and can be printed.
  if (reader_.joinable()) reader_.join();
  if (::testing::Test::HasFailure()) {
    std::cerr << "---- service log (port " << port_ << ") ----\n";
    for (const auto& l : lines()) std::cerr << l << "\n";
    std::cerr << "---- end of service log ----\n";
  }
  // Closes the harness's own session before the member that owns the database drops it.
  sql_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dataDir_, ec);
  std::filesystem::remove(portFile_, ec);
}

void Service::start() {
  if (pid_ > 0) fail("service already running");
  // The reader of an earlier run has to be joined first: assigning to a std::thread that is still
  // joinable ends the program.
  if (reader_.joinable()) reader_.join();
  {
    std::lock_guard lock(log_->mu);
    // Otherwise waitForLine() would find the "listening on" line of the previous run, or give up
    // at once because eof was still set.
    log_->lines.clear();
    log_->eof = false;
  }
  exitStatus_.reset();

  // The first start lets the system pick the port (PORT=0) and learns it
  // from PORT_FILE; a start again keeps it, as the test's clients expect.
  std::error_code removed;
  // A file left from an earlier run would make waitUntilServing() believe the new process is
  // ready.
  std::filesystem::remove(portFile_, removed);
  std::map<std::string, std::optional<std::string>> vars = {
      {"BASE_DOMAIN", options_.baseDomain},
      {"PORT", std::to_string(port_)},
      {"PORT_FILE", portFile_},
      {"DATABASE_URL", databaseURL_},
      {"DATA_DIR", dataDir_},
  };
  // The test's own settings win over the defaults above. An entry without a value takes the
  // variable out of the child's environment altogether.
  for (const auto& [k, v] : options_.env) vars[k] = v;
  if (auto p = vars.find("PORT"); p != vars.end() && p->second) {
    try {
      // Follows a port set by the test. Text that is not a number is still passed to the service,
      // and port_ just keeps its old value.
      port_ = std::stoi(*p->second);
    } catch (...) {
    }
  }

  // These names are never inherited from the test runner, even when the test does not set them, so
  // a developer's shell cannot change the outcome. Other variables are passed on.
  static const char* const kServiceVars[] = {"BASE_DOMAIN",      "PUBLIC_SCHEME",  "PORT",
                                             "PORT_FILE",        "DATABASE_URL",   "DATA_DIR",
                                             "USER_QUOTA_BYTES", "MAX_FILE_BYTES", "SESSION_TTL_HOURS"};
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) {
    std::string_view kv = *e;
    std::string_view key = kv.substr(0, kv.find('='));
    bool ours = std::any_of(std::begin(kServiceVars), std::end(kServiceVars), [&](const char* n) { return key == n; }) ||
                vars.count(std::string(key));
    if (!ours) envStrings.emplace_back(kv);
  }
  for (const auto& [k, v] : vars)
    if (v) envStrings.push_back(k + "=" + *v);
  // The pointers lead into envStrings, which must not change from here until the exec. It is all
  // built before the fork because the child of a threaded program may not allocate memory.
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string bin = binaryPath();
  char* argv[] = {bin.data(), nullptr};

  int fds[2];
  // With close-on-exec, programs started elsewhere do not inherit the write end, which would keep
  // the reader from ever seeing the end. The copies that dup2 makes in the child lose the flag and
  // survive the exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe");
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after prctl. If the parent is already
    // another process, the test runner ended in between and the child must quit by itself.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(devnull, 0);
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    // Signals that the test runner ignores or blocks must reach the service.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    // A limit of 0 leaves the inherited one in place. Setting the soft and hard limits alike keeps
    // the service from raising it again.
    if (options_.openFileLimit > 0) {
      rlimit files{options_.openFileLimit, options_.openFileLimit};
      if (::setrlimit(RLIMIT_NOFILE, &files) != 0) ::_exit(126);
    }
    ::execve(bin.c_str(), argv, envp.data());
    // Reached only when execve fails. Descriptor 2 is the pipe by now, so the text appears in the
    // service's log.
    static const char msg[] = "exec failed\n";
    ssize_t ignored = ::write(2, msg, sizeof msg - 1);
    (void)ignored;
    ::_exit(127);
  }
  ::close(fds[1]);
  ::close(devnull);
  pid_ = pid;

  // Holds its own share of the log state and owns the read end, which it closes. It sees the end
  // of the pipe only because the parent closed its copy of the write end above. A partial line
  // waits in pending: reading "ab" and then "c\nd" yields the line "abc" and keeps "d".
  reader_ = std::thread([fd = fds[0], st = log_] {
    std::string pending;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t pos;
      std::lock_guard lock(st->mu);
      while ((pos = pending.find('\n')) != std::string::npos) {
        st->lines.push_back(pending.substr(0, pos));
        pending.erase(0, pos + 1);
      }
      st->cv.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(st->mu);
    // Keeps a last line that the process did not finish with a newline, as can happen in a crash.
    if (!pending.empty()) st->lines.push_back(pending);
    st->eof = true;
    st->cv.notify_all();
  });

  // On failure the exception carries the log and, if the process has already ended, its exit
  // status, which the zero timeout collects without waiting.
  if (options_.waitForListening && !waitUntilServing(options_.startTimeout)) {
    auto status = waitExit(0ms);
    fail("the service did not start" + (status ? " (exit status " + std::to_string(*status) + ")" : "") + ":\n" +
         log());
  }
}

bool Service::waitUntilServing(Millis timeout) {
  auto deadline = Clock::now() + timeout;
  // Also false when the output ends first, so a service that dies at once does not use up the
  // whole timeout.
  if (!waitForLine("listening on", timeout)) return false;
  // The line is written just before the socket is bound, and PORT_FILE
  // once it listens: then the port is known and connections are accepted.
  // A test that sets PORT_FILE itself waits for the port to accept.
  const bool ownPortFile = !options_.env.contains("PORT_FILE");
  for (;;) {
    if (ownPortFile) {
      if (auto port = readPortFile(portFile_)) {
        port_ = *port;
        return true;
      }
    } else if (port_ > 0 && acceptsConnections(port_)) {
      return true;
    }
    // Checks for an exit as well, because a process may print the line and then fail to bind its
    // socket.
    if (Clock::now() > deadline || waitExit(0ms)) return false;
    std::this_thread::sleep_for(5ms);
  }
}

void Service::signal(int sig) {
  // The guard matters: kill with a pid of -1, the value after an exit, would signal every process
  // the user may signal.
  if (pid_ > 0) ::kill(pid_, sig);
}

namespace {

// The "Name:\t<hex mask>" line of a /proc status file, 0 when absent.
unsigned long long statusMask(const std::filesystem::path& status, std::string_view name) {
  // Requiring the colon right after the name rules out longer names that begin alike. The line
  // "SigPnd:\t0000000000004000" gives 0x4000, the bit of signal 15.
  std::ifstream in(status);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':')
      return std::strtoull(line.c_str() + name.size() + 1, nullptr, 16);
  return 0;
}

// The one-letter state of /proc/.../stat (after the parenthesised name).
char taskState(const std::filesystem::path& stat) {
  std::ifstream in(stat);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name may itself contain a parenthesis, so the last one counts: in "42 (a) b) S 1" the
  // state two places behind it is S. An unreadable file gives '?', which never counts as asleep.
  auto close = all.rfind(')');
  return close == std::string::npos || close + 2 >= all.size() ? '?' : all[close + 2];
}

}  // namespace

// Waits until no signal is pending and every thread sleeps, meaning that the service has taken in
// what was sent to it and gone idle. Returns false on a timeout or when the process has ended.
bool Service::waitSettled(Millis timeout) {
  namespace fs = std::filesystem;
  const fs::path proc = "/proc/" + std::to_string(pid_);
  bool ended = false;
  auto settled = [&] {
    // ShdPnd holds signals pending for the process as a whole, while SigPnd, read below, holds
    // those for a single thread.
    if (pid_ <= 0 || statusMask(proc / "status", "ShdPnd") != 0) return false;
    std::error_code ec;
    int tasks = 0;
    for (const auto& t : fs::directory_iterator(proc / "task", ec)) {
      const char state = taskState(t.path() / "stat");
      // An ended child stays listed as a zombie until waitExit() collects it, so the state is what
      // shows its end. The flag stops the outer loop early, as a dead process will not settle.
      ended = ended || state == 'Z' || state == 'X';
      if (statusMask(t.path() / "status", "SigPnd") != 0 || state != 'S') return false;
      ++tasks;
    }
    ended = ended || ec || tasks == 0;
    return !ended;
  };
  // Twice in a row, a little apart: a thread woken in between would show.
  for (auto deadline = Clock::now() + timeout; !ended && Clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
    if (!settled()) continue;
    std::this_thread::sleep_for(20ms);
    if (settled()) return true;
  }
  return false;
}

// Takes the status that waitpid delivered and records the end of the process; each path that calls
// it does so once, right after collecting the child.
void Service::reap(int status) {
  pid_ = -1;
  // A death by signal is reported as shells do: signal 9 becomes 137.
  exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // The log is complete once the pipe reports its end.
  std::unique_lock lock(log_->mu);
  // The wait is limited because a process started by the service may have inherited the pipe and
  // could hold it open.
  log_->cv.wait_for(lock, 5s, [&] { return log_->eof; });
  // A sanitized build reports memory errors, leaks and undefined behaviour
  // in its log; any report fails the test that ran it.
  std::string report;
  // From the first matching line on, all the rest is included, since a report's stack traces
  // follow its heading.
  bool inReport = false;
  for (const auto& l : log_->lines) {
    if (l.find("ERROR: AddressSanitizer") != std::string::npos || l.find("ERROR: LeakSanitizer") != std::string::npos ||
        l.find(": runtime error: ") != std::string::npos)
      inReport = true;
    if (inReport) report += l + "\n";
  }
  if (!report.empty()) ADD_FAILURE() << "sanitizer report from the service:\n" << report;
}

// nullopt means still running, or never started. After the end, the stored status is returned on
// each further call. A timeout of 0 still checks once, because the deadline is compared after
// waitpid.
std::optional<int> Service::waitExit(Millis timeout) {
  if (pid_ <= 0) return exitStatus_;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reap(status);
      return exitStatus_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// Asks for a normal end first and returns its exit status. If that takes too long the process is
// killed and the result is -1, while exitStatus_ holds what was actually collected. With nothing
// running, the status of the last run is returned.
int Service::stop(Millis timeout) {
  if (pid_ <= 0) return exitStatus_.value_or(-1);
  signal(SIGTERM);
  if (auto st = waitExit(timeout)) return *st;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  reap(status);
  return -1;
}

// Returns a copy, so callers can go through it without the lock while the reader goes on adding
// lines.
std::vector<std::string> Service::lines() const {
  std::lock_guard lock(log_->mu);
  return log_->lines;
}

std::vector<std::string> Service::messages() const {
  auto ls = lines();
  for (auto& l : ls)
    if (isLogPrefix(l)) l.erase(0, 20);
  return ls;
}

std::string Service::log() const {
  std::string out;
  for (const auto& l : messages()) out += l + "\n";
  return out;
}

bool Service::waitForLine(std::string_view needle, Millis timeout) {
  std::unique_lock lock(log_->mu);
  // Lines already logged count, so the call may come after the event. The end of the output also
  // ends the wait; the second search, still under the lock, tells a line that was found from a log
  // that merely ended.
  return log_->cv.wait_for(lock, timeout, [&] {
    for (const auto& l : log_->lines)
      if (l.find(needle) != std::string::npos) return true;
    return log_->eof;
  }) && std::any_of(log_->lines.begin(), log_->lines.end(),
                    [&](const std::string& l) { return l.find(needle) != std::string::npos; });
}

void noteSecret(const std::string& secret) {
  static std::mutex mu;
  const char* file = std::getenv("QUORVEL_E2E_SECRETS_FILE");
  // Does nothing unless the variable names a file to collect the values in, one to a line.
  if (!file || !*file || secret.empty()) return;
  std::lock_guard lock(mu);
  std::ofstream(file, std::ios::app) << secret << "\n";
}

std::optional<std::string> Service::bannerCode() const {
  static constexpr std::string_view marker = "/signup?code=";
  for (const auto& l : messages()) {
    auto pos = l.find(marker);
    if (pos != std::string::npos) {
      // The code is everything from the marker to the end of the line, so "/signup?code=abc" gives
      // "abc".
      noteSecret(l.substr(pos + marker.size()));
      return l.substr(pos + marker.size());
    }
  }
  return std::nullopt;
}

// Opened on first use and then shared by all callers until the service is destroyed. A libpq
// connection must not be used by two threads at once, so parallel tests need a Sql of their own.
Sql& Service::sql() {
  if (!sql_) sql_ = std::make_unique<Sql>(databaseURL_);
  return *sql_;
}

Client Service::client(std::string host) const {
  Client c(port_, host.empty() ? options_.baseDomain : host);
  // Only clients that talk to the base domain record their API exchanges.
  c.recordsApi = c.host() == options_.baseDomain;
  return c;
}

// Writes the user straight into the database, without going through the service's own sign-up. An
// SQL error, such as a violated constraint, throws.
TestUser Service::createUser(const std::string& username, const std::string& password, bool admin) {
  auto id = sql().value("INSERT INTO users(username, password_hash, is_admin) VALUES ($1, $2, $3) RETURNING id",
                        {username, bcryptHash(password), admin ? "true" : "false"});
  TestUser u;
  u.id = std::stoll(id.value());
  u.username = username;
  u.password = password;
  noteSecret(password);
  return u;
}

// Creates the user together with a session row and puts its token into the client's cookies, so
// the client is signed in without a login request. The session is valid for one day.
TestUser Service::signIn(Client& c, const std::string& username, bool admin) {
  TestUser u = createUser(username, "password-" + username, admin);
  u.token = randomHex(64);
  sql().exec("INSERT INTO sessions(token, user_id, expires_at) VALUES ($1, $2, now() + interval '1 day')",
             {u.token, std::to_string(u.id)});
  c.setCookie("quorvel_session", u.token);
  noteSecret(u.token);
  return u;
}

// The user and the artifact are committed at once over the service's shared connection, so the
// service can see them. The file row goes through a separate connection and stays uncommitted.
HeldUpload::HeldUpload(Service& svc) : sql(svc.databaseURL()) {
  auto owner = svc.createUser("holder-" + randomHex(6), "secret123");
  artifact = *svc.sql().value("INSERT INTO artifacts(owner_id, name) VALUES ($1, 'held') RETURNING id::text",
                              {std::to_string(owner.id)});
  // The transaction is left open on purpose: others cannot see the row, yet its locks stay held
  // until this connection commits, rolls back or closes.
  sql.exec("BEGIN");
  sql.exec("INSERT INTO files(artifact_id, path, size) VALUES ($1, 'held.txt', 1)", {artifact});
}

}  // namespace e2e
