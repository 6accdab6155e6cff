// Clients that hold connections against the running service: request bodies
// and answers that stop moving, many connections from one address, and a
// flood under a low limit of open files. Other clients are loopback
// addresses other than 127.0.0.1, bound as the source of their sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ranges>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "harness.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::RawConnection;
using e2e::Service;

constexpr auto kIdle = 2s;
const std::string kOverCap = "503 Service Unavailable: too many connections";

// A socket to the service from `from`, its receive buffer fixed at
// `receiveBuffer` bytes when given (so that the sender fills up its own
// buffer instead of ours); -1 on failure.
int connectFrom(int port, const std::string& from, int receiveBuffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  dst.sin_port = htons(static_cast<std::uint16_t>(port));
  if (!e2e::bindSource(fd, from) || ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Which accepted TCP connections a process holds a descriptor for, read from
// /proc: the service-side socket of each connection to `port`, named by the
// client's address and port as /proc/net/tcp{,6} prints them ("0400007F:9C41";
// an IPv4 client of a dual-stack listener ends its tcp6 address so).
class HeldSockets {
 public:
  HeldSockets(int pid, int port) {
    std::set<std::string> inodes;
    const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fds, ec)) {
      std::error_code lec;
      const std::string target = fs::read_symlink(e.path(), lec).string();
      if (!lec && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
    }
    char local[8];
    std::snprintf(local, sizeof local, ":%04X", static_cast<unsigned>(port));
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      std::ifstream in(table);
      std::string line;
      std::getline(in, line);  // the column names
      while (std::getline(in, line)) {
        std::istringstream row(line);
        std::string slot, localAddr, remoteAddr, state, queues, timer, retransmits, uid, timeout, inode;
        row >> slot >> localAddr >> remoteAddr >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (!localAddr.ends_with(local) || remoteAddr.size() < 13 || !inodes.contains(inode)) continue;
        held_.insert(remoteAddr.substr(remoteAddr.size() - 13));
      }
    }
  }
  // Whether the process holds the other end of `fd`, a client socket.
  bool holds(int fd) const {
    sockaddr_in me{};
    socklen_t len = sizeof me;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len) != 0) return false;
    char key[16];
    std::snprintf(key, sizeof key, "%08X:%04X", static_cast<unsigned>(me.sin_addr.s_addr),
                  static_cast<unsigned>(ntohs(me.sin_port)));
    return held_.contains(key);
  }

 private:
  std::set<std::string> held_;
};

// Many connections from one address that each send `request` and then hold
// on; the service either serves them (they hear nothing back) or refuses
// them at once.
class Flood {
 public:
  Flood(int port, const std::string& from, int count, const std::string& request) {
    for (int i = 0; i < count; ++i) {
      int fd = connectFrom(port, from);
      if (fd < 0) {
        ADD_FAILURE() << "connect from " << from << ": " << std::strerror(errno);
        return;
      }
      fds_.push_back(fd);
      sendAll(fd, request);  // a refused one may be gone already
    }
    got_.resize(fds_.size());
    ended_.resize(fds_.size(), false);
  }
  ~Flood() { release(); }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  // How many have heard something (an answer or the end), and whether every
  // one of those was the over-cap answer.
  struct Heard {
    int answered = 0;
    int overCap = 0;
  };

  // What has come within `d`; returns as soon as every one has heard something.
  Heard listen(e2e::Millis d) {
    for (const auto deadline = Clock::now() + d; Clock::now() < deadline;) {
      if (std::ranges::all_of(std::views::iota(std::size_t{0}, fds_.size()),
                              [&](std::size_t i) { return ended_[i] || !got_[i].empty(); }))
        break;
      receive(50);
    }
    return heard();
  }

  // Waits until the service `pid` on `port` has dealt with every connection:
  // refused it (the over-cap answer and the end have come) or holds it (its
  // descriptor for the connection is open and nothing has come back). Only
  // then are the places that the flood can take all taken.
  Heard settle(int pid, int port) {
    for (const auto deadline = Clock::now() + 60s; Clock::now() < deadline;) {
      const HeldSockets held(pid, port);
      receive(0);  // after the look at the service: an answer sent before it is in
      bool settled = true;
      for (std::size_t i = 0; i < fds_.size() && settled; ++i)
        settled = ended_[i] || (got_[i].empty() && held.holds(fds_[i]));
      if (settled) return heard();
      receive(50);
    }
    ADD_FAILURE() << "the service neither held nor refused every connection of the flood";
    return heard();
  }

  int size() const { return static_cast<int>(fds_.size()); }
  void release() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  // Reads what has come on the connections that have not ended, waiting up
  // to `waitMs` for the first of it.
  void receive(int waitMs) {
    std::vector<pollfd> p;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < fds_.size(); ++i)
      if (!ended_[i]) {
        p.push_back({fds_[i], POLLIN, 0});
        which.push_back(i);
      }
    if (p.empty()) {
      if (waitMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
      return;
    }
    if (::poll(p.data(), p.size(), waitMs) <= 0) return;
    for (std::size_t k = 0; k < p.size(); ++k) {
      if (!p[k].revents) continue;
      char buf[4096];
      ssize_t n = ::recv(p[k].fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) got_[which[k]].append(buf, static_cast<std::size_t>(n));
      else if (n == 0 || errno != EAGAIN) ended_[which[k]] = true;
    }
  }

  Heard heard() const {
    Heard h;
    for (std::size_t i = 0; i < fds_.size(); ++i) {
      if (got_[i].empty() && !ended_[i]) continue;
      ++h.answered;
      if (got_[i].starts_with("HTTP/1.1 503 ") && got_[i].ends_with(kOverCap)) ++h.overCap;
    }
    return h;
  }

  std::vector<int> fds_;
  std::vector<std::string> got_;
  std::vector<bool> ended_;
};

std::string healthzRequest() { return "GET /healthz HTTP/1.1\r\nHost: quorvel.test\r\n\r\n"; }

// A login whose body never comes: Content-Length 100 and one byte.
std::string stalledLogin() {
  return "POST /api/login HTTP/1.1\r\nHost: quorvel.test\r\nContent-Type: application/json\r\n"
         "Content-Length: 100\r\n\r\n{";
}

// GET /healthz on a new connection from `from`; the response or nothing.
std::optional<e2e::HttpResponse> healthzFrom(int port, const std::string& from) {
  RawConnection raw(port, from);
  if (!raw.send(healthzRequest())) return std::nullopt;
  return raw.readResponse(5s);
}

std::string makeArtifact(Service& svc, const std::string& owner, const std::string& file, const std::string& content) {
  const auto user = svc.createUser(owner, "secret123");
  const std::string id =
      svc.sql()
          .value("INSERT INTO artifacts(owner_id, name) VALUES ($1, 'held') RETURNING id", {std::to_string(user.id)})
          .value();
  const fs::path p = fs::path(svc.dataDir()) / "artifacts" / id / file;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  return id;
}

class IdleTimeout : public e2e::ServiceSuite<IdleTimeout> {
 public:
  static e2e::ServiceOptions options() {
    e2e::ServiceOptions o;
    o.env["IO_IDLE_TIMEOUT_SECONDS"] = "2";
    return o;
  }
};

TEST_F(IdleTimeout, StalledBodiesAreClosedWhileASteadyUploadGoesOn) {
  auto c = svc().client();
  svc().signIn(c, "uploader");
  const std::string cookie = "quorvel_session=" + c.cookie("quorvel_session").value();

  // A byte every 400 ms: it takes four idle times, never pausing for one.
  const std::string slowBody = "steady but slow bytes";
  std::optional<e2e::HttpResponse> uploaded;
  std::jthread uploader([&] {
    RawConnection raw(svc().port());
    raw.send("POST /api/artifacts?path=slow.txt HTTP/1.1\r\nHost: quorvel.test\r\nCookie: " + cookie +
             "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(slowBody.size()) + "\r\n\r\n");
    for (char ch : slowBody) {
      std::this_thread::sleep_for(400ms);
      if (!raw.send(std::string(1, ch))) return;
    }
    uploaded = raw.readResponse(10s);
  });

  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"one byte of a hundred", stalledLogin()},
      {"no byte of the body", "POST /api/login HTTP/1.1\r\nHost: quorvel.test\r\nContent-Length: 100\r\n\r\n"},
      {"a chunk cut short",
       "POST /api/artifacts?path=x.txt HTTP/1.1\r\nHost: quorvel.test\r\nCookie: " + cookie +
           "\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc"},
      {"upload stopped halfway",
       "POST /api/artifacts?path=y.txt HTTP/1.1\r\nHost: quorvel.test\r\nCookie: " + cookie +
           "\r\nContent-Length: 50000\r\n\r\n" + std::string(20000, 'h')},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawConnection raw(svc().port());
    ASSERT_TRUE(raw.send(tc.request));
    const auto sent = Clock::now();
    ASSERT_TRUE(raw.waitClosed(kIdle + 5s)) << "still open after the idle time";
    const auto after = Clock::now() - sent;
    EXPECT_GE(after, kIdle - 100ms);
    EXPECT_LE(after, kIdle + 3s);
  }

  uploader.join();
  ASSERT_TRUE(uploaded.has_value()) << "the slow upload got no answer";
  ASSERT_EQ(uploaded->status, 201) << uploaded->body;
  const std::string id = json::parse(uploaded->body).at("artifact").at("id").as_string().c_str();
  EXPECT_EQ(svc().client(id + ".quorvel.test").get("/slow.txt").body, slowBody);
  // The stalled uploads stored nothing.
  EXPECT_EQ(svc().sql().value("SELECT count(*) FROM files WHERE path IN ('x.txt', 'y.txt')"), "0");
}

TEST_F(IdleTimeout, AnswerNobodyReadsIsCutWhileASlowReaderGetsItAll) {
  // More than the two sockets' buffers hold (4 MiB at most by default), so
  // that sending it has to wait for the reader.
  std::string content(5 << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  const std::string id = makeArtifact(svc(), "big-owner", "big.bin", content);
  const std::string request = "GET /big.bin HTTP/1.1\r\nHost: " + id + ".quorvel.test\r\n\r\n";
  constexpr int kSmallBuffer = 64 * 1024;

  // Reads nothing while the slow reader is served, then only what is on its way.
  int stalled = connectFrom(svc().port(), "127.0.0.1", kSmallBuffer);
  ASSERT_GE(stalled, 0);
  ASSERT_TRUE(sendAll(stalled, request));

  // Reads about 650 kB a second, for some 8 s: the service's writes wait
  // for it, each wait longer than the idle time, as the kernel wakes a
  // writer only once half its send buffer has drained.
  int slow = connectFrom(svc().port(), "127.0.0.1", kSmallBuffer);
  ASSERT_GE(slow, 0);
  ASSERT_TRUE(sendAll(slow, request));
  std::string got;
  bool slowEnded = false;
  const auto start = Clock::now();
  while (!slowEnded && got.size() < content.size() + 1024 && Clock::now() - start < 60s) {
    char buf[16 * 1024];
    ssize_t n = ::recv(slow, buf, sizeof buf, 0);
    if (n <= 0) {
      slowEnded = true;
      break;
    }
    got.append(buf, static_cast<std::size_t>(n));
    if (auto end = got.find("\r\n\r\n"); end != std::string::npos && got.size() - end - 4 >= content.size()) break;
    std::this_thread::sleep_for(25ms);
  }
  const auto took = Clock::now() - start;
  ::close(slow);
  const auto headEnd = got.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got.substr(0, headEnd);
  EXPECT_FALSE(slowEnded) << "the slow reader was cut off after " << got.size() << " bytes";
  EXPECT_TRUE(got.substr(headEnd + 4) == content) << "the slow reader got " << got.size() - headEnd - 4 << " bytes";
  EXPECT_GT(took, 2 * kIdle) << "too fast to show anything";

  // Long past the idle time: what the stalled client can still read is
  // what was on its way, then the end.
  std::size_t stalledGot = 0;
  bool stalledEnded = false;
  const auto readUntil = Clock::now() + 10s;
  while (Clock::now() < readUntil) {
    pollfd p{stalled, POLLIN, 0};
    if (::poll(&p, 1, 500) <= 0) continue;
    char buf[64 * 1024];
    ssize_t n = ::recv(stalled, buf, sizeof buf, 0);
    if (n <= 0) {
      stalledEnded = true;
      break;
    }
    stalledGot += static_cast<std::size_t>(n);
  }
  ::close(stalled);
  EXPECT_TRUE(stalledEnded) << "the stalled reader is still being sent to";
  EXPECT_LT(stalledGot, content.size());
}

// A service whose limit of open files leaves room for far more
// connections than one client may hold.
e2e::ServiceOptions withRoomFor256(const std::string& trustedProxies = "") {
  e2e::ServiceOptions o;
  o.openFileLimit = 4096;
  if (!trustedProxies.empty()) o.env["TRUSTED_PROXIES"] = trustedProxies;
  return o;
}

TEST(ConnectionCaps, OneAddressHoldsAtMost256AndOthersAreStillServed) {
  E2E_REQUIRE_ENV();
  Service svc(withRoomFor256());

  // 256 keep-alive connections, each served once and then held open.
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 256; ++i) {
    held.push_back(std::make_unique<RawConnection>(svc.port()));
    ASSERT_TRUE(held.back()->send(healthzRequest()));
    auto r = held.back()->readResponse(5s);
    ASSERT_TRUE(r.has_value()) << "connection " << i;
    ASSERT_EQ(r->status, 200) << "connection " << i;
  }

  // One more from the same address is answered at once and closed.
  {
    RawConnection over(svc.port());
    over.send(healthzRequest());
    auto r = over.readResponse(2s);
    ASSERT_TRUE(r.has_value()) << "no answer over the cap";
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->body, kOverCap);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(over.waitClosed(1s));
  }
  // Another address is served all the while, and so are the held ones.
  auto other = healthzFrom(svc.port(), "127.0.0.2");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->status, 200);
  ASSERT_TRUE(held.front()->send(healthzRequest()));
  auto again = held.front()->readResponse(5s);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, 200);

  // A connection that closes gives its place back.
  held.back().reset();
  std::optional<e2e::HttpResponse> reopened;
  for (auto until = Clock::now() + 3s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
    reopened = healthzFrom(svc.port(), "127.0.0.1");
    if (reopened && reopened->status == 200) break;
  }
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(reopened->status, 200);
}

TEST(ConnectionCaps, TrustedProxiesAreNotCappedPerAddress) {
  E2E_REQUIRE_ENV();
  // Every client of a front server arrives from its address.
  Service svc(withRoomFor256("127.0.0.1"));
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 300; ++i) {
    held.push_back(std::make_unique<RawConnection>(svc.port()));
    ASSERT_TRUE(held.back()->send(healthzRequest()));
    auto r = held.back()->readResponse(5s);
    ASSERT_TRUE(r.has_value()) << "connection " << i;
    ASSERT_EQ(r->status, 200) << "connection " << i;
  }
  // An address that is not listed still is.
  Flood unlisted(svc.port(), "127.0.0.2", 300, "GET /static/style.css HTTP/1.1\r\nHost: quorvel.test\r\n\r\n");
  auto heard = unlisted.listen(30s);
  EXPECT_EQ(heard.answered, 300);
  EXPECT_EQ(heard.overCap, 300 - 256);
}

TEST(ConnectionCaps, AFloodUnderALowLimitOfOpenFilesNeverStopsTheService) {
  E2E_REQUIRE_ENV();
  constexpr unsigned kFiles = 256;
  e2e::ServiceOptions o;
  o.openFileLimit = kFiles;
  Service svc(o);
  const std::string id = makeArtifact(svc, "flood-owner", "f.txt", "a file to open");

  // Clients that were there before the flood, each on one kept-alive
  // connection: each file request needs a descriptor for the file, each
  // health check a database connection.
  auto early = svc.client(id + ".quorvel.test");
  auto earlyApp = svc.client();
  ASSERT_EQ(early.get("/f.txt").status, 200);
  ASSERT_EQ(earlyApp.get("/healthz").status, 200);

  // One address alone, with more connections than the process may have
  // files: it gets a share, the others are refused at once.
  Flood one(svc.port(), "127.0.0.3", kFiles + 44, stalledLogin());
  auto heard = one.settle(svc.pid(), svc.port());
  const int oneHolds = one.size() - heard.answered;
  EXPECT_GT(oneHolds, 0);
  EXPECT_LE(oneHolds, static_cast<int>(kFiles) / 8);
  EXPECT_EQ(heard.overCap, heard.answered) << "refused with anything but the over-cap answer";
  auto other = healthzFrom(svc.port(), "127.0.0.2");
  ASSERT_TRUE(other.has_value()) << "a new client went unanswered";
  EXPECT_EQ(other->status, 200);
  EXPECT_EQ(early.get("/f.txt").status, 200);

  // Many addresses: every place is taken. Newcomers are refused at once;
  // the client that is in goes on being served, files and database alike.
  std::vector<std::unique_ptr<Flood>> many;
  for (int a = 4; a < 10; ++a)
    many.push_back(std::make_unique<Flood>(svc.port(), "127.0.0." + std::to_string(a), 30, stalledLogin()));
  int manyHold = 0;
  for (auto& f : many) {
    auto h = f->settle(svc.pid(), svc.port());
    manyHold += f->size() - h.answered;
    EXPECT_EQ(h.overCap, h.answered);
  }
  EXPECT_LT(oneHolds + manyHold, static_cast<int>(kFiles) / 2);
  auto refused = healthzFrom(svc.port(), "127.0.0.20");
  ASSERT_TRUE(refused.has_value()) << "a newcomer was left waiting instead of refused";
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, kOverCap);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(early.get("/f.txt").status, 200);
    EXPECT_EQ(earlyApp.get("/healthz").status, 200);
  }

  // When the flood lets go, newcomers are served at once.
  one.release();
  many.clear();
  std::optional<e2e::HttpResponse> after;
  for (auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(100ms)) {
    after = healthzFrom(svc.port(), "127.0.0.20");
    if (after && after->status == 200) break;
  }
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->status, 200);
  for (const auto& m : svc.messages()) EXPECT_EQ(m.find("Accept error"), std::string::npos) << m;
}

}  // namespace
