// The server against a raw blocking socket on loopback.
#include "platform/http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace {

using http::asio::awaitable;

// Each path drives one server behaviour: /echo reads the body to its end, /ignore leaves it
// unread, and /throw lets an exception escape into the server.
awaitable<void> testHandler(http::Request& req, http::Response& res) {
  if (req.path == "/hello") {
    res.headers.set("Content-Type", "text/plain");
    res.body = "hello";
  } else if (req.path == "/query") {
    res.body = req.query;
  } else if (req.path == "/echo") {
    // Set before the first read, so the limit covers the whole body.
    if (auto limit = req.queryParam("limit")) req.body->setLimit(std::stoull(*limit));
    std::string got;
    char buf[7];  // small reads exercise the reader's bookkeeping
    for (;;) {
      auto r = co_await req.body->read(buf, sizeof buf);
      if (!r) {
        // The error kind picks the status: only an exceeded limit gives 413, while other read
        // errors, such as broken framing, give 400.
        res.status = r.error().kind == http::BodyErrorKind::TooLarge ? 413 : 400;
        res.body = r.error().message;
        co_return;
      }
      // A read of zero bytes marks the end of the body; errors come through the other branch.
      if (*r == 0) break;
      got.append(buf, *r);
    }
    res.body = got;
  } else if (req.path == "/ignore") {
    res.body = "ignored";
  } else if (req.path == "/throw") {
    throw std::runtime_error("boom");
  } else {
    res.status = 404;
  }
  co_return;
}

// Runs a real server on two I/O threads and gives the test thread a small blocking client. Tests
// write raw bytes with send, take answers one by one with read, and use closed to check that the
// connection ended. A subclass overrides SetUp to start the server with other options.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { startServer({}); }

  void startServer(http::ServerOptions opts) {
    server_ = std::make_unique<http::HttpServer>(io_, testHandler, opts);
    // Port 0 lets the kernel pick a free port, so boundPort can only be asked after listen has
    // succeeded.
    auto r = server_->listen("0");
    ASSERT_TRUE(r) << r.error();
    port_ = server_->boundPort();
    server_->start();
    // The work guard keeps run from returning while no connection is active, so both threads live
    // until TearDown.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  // The shutdown callback needs the I/O threads, so the context is stopped and the threads joined
  // only after it has fired. This also runs after a test that shut the server down itself, so a
  // second shutdown has to call back too.
  void TearDown() override {
    work_.reset();
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    server_->shutdown(std::chrono::milliseconds(2000), [&] {
      // Notifying under the lock keeps the waiter from returning, and destroying cv, before
      // notify_all is finished.
      std::lock_guard l(m);
      done = true;
      cv.notify_all();
    });
    {
      std::unique_lock l(m);
      cv.wait(l, [&] { return done; });
    }
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  int connect() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};  // a hang fails the test instead of blocking it
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }

  // Loops because a blocking send may still take only part of the data. An error ends it quietly,
  // as the server may close early on a rejected request; the test then judges by what it reads.
  // MSG_NOSIGNAL turns a SIGPIPE, which would kill the test process, into an error return.
  static void send(int fd, std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  struct Reply {
    int status = 0;
    std::string statusLine;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
  };

  // Reads one response; a HEAD answer carries no body whatever its length says.
  std::optional<Reply> read(int fd, bool head = false) {
    // Bytes beyond this response stay here for the next call on the same descriptor. That is how
    // pipelined answers that arrive in one segment come out one at a time.
    auto& pending = pending_[fd];
    // Tests the condition before receiving, so data that is already buffered never causes a wait.
    // Gives false when the peer closes, on an error, or when the receive timeout runs out.
    auto fillUntil = [&](auto done) {
      while (!done()) {
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        pending.append(buf, static_cast<std::size_t>(n));
      }
      return true;
    };
    if (!fillUntil([&] { return pending.find("\r\n\r\n") != std::string::npos; })) return std::nullopt;
    std::size_t end = pending.find("\r\n\r\n");
    std::string head_ = pending.substr(0, end);
    // Removes the head and its four-byte terminator, so the buffer now starts at the body.
    pending.erase(0, end + 4);
    Reply r;
    std::size_t eol = head_.find("\r\n");
    r.statusLine = head_.substr(0, eol);
    // The code starts at offset 9, behind "HTTP/1.1 ": "HTTP/1.1 200 OK" yields "200".
    r.status = std::stoi(r.statusLine.substr(9, 3));
    // A head made of a status line alone, like that of a 100 Continue, has no line break; starting
    // at its end skips the header loop.
    std::size_t pos = eol == std::string::npos ? head_.size() : eol + 2;
    while (pos < head_.size()) {
      std::size_t e = head_.find("\r\n", pos);
      if (e == std::string::npos) e = head_.size();
      std::string line = head_.substr(pos, e - pos);
      std::size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // A repeated header keeps only its last value.
      r.headers[name] = value;
      pos = e + 2;
    }
    // These answers end at the blank line. Going by Content-Length here would make a HEAD answer
    // swallow the start of the next response. A 100 is returned as a reply of its own, so the
    // final answer takes another call.
    if (r.status == 100 || head || r.status == 304 || r.status == 204) return r;
    // A missing length counts as an empty body; chunked responses are not decoded.
    std::size_t len = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    if (!fillUntil([&] { return pending.size() >= len; })) return std::nullopt;
    r.body = pending.substr(0, len);
    pending.erase(0, len);
    return r;
  }

  // True when the server has closed the connection with nothing more to say.
  bool closed(int fd) {
    // Leftover bytes mean that the server sent more than the test has read, which is itself a
    // failure.
    if (!pending_[fd].empty()) return false;
    char c;
    ssize_t n = ::recv(fd, &c, 1, 0);
    // A reset counts as closed, because a socket closed with unread input may send one instead of
    // an orderly end. A further byte or a receive timeout gives false.
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

  // Declared first and so destroyed last, after the work guard and the server that refer to it.
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::unique_ptr<http::HttpServer> server_;
  std::vector<std::thread> threads_;
  unsigned short port_ = 0;
  std::map<int, std::string> pending_;
};

// Closes the descriptor at the end of the scope, also when an ASSERT returns early. The conversion
// to int lets it be passed straight to the client helpers.
struct Fd {
  int fd;
  ~Fd() { ::close(fd); }
  operator int() const { return fd; }
};

TEST_F(ServerTest, KeepAliveServesSeveralRequests) {
  Fd fd{connect()};
  for (int i = 0; i < 2; ++i) {
    send(fd, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = read(fd);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r->body, "hello");
    EXPECT_EQ(r->headers["content-length"], "5");
    EXPECT_EQ(r->headers["content-type"], "text/plain");
    EXPECT_TRUE(r->headers.count("date"));
    // HTTP/1.1 connections persist by default, so the header is expected only once the connection
    // is about to end.
    EXPECT_FALSE(r->headers.count("connection"));
  }
  send(fd, "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto r = read(fd);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->headers["connection"], "close");
  EXPECT_TRUE(closed(fd));
}

TEST_F(ServerTest, PipelinedRequestsAnsweredInOrder) {
  Fd fd{connect()};
  // All four requests go out before any answer is read. The chunked one carries "de" and "f" in
  // separate chunks, the second with an extension that must not reach the body, so its echo is
  // "def".
  send(fd,
       "GET /query?1 HTTP/1.1\r\nHost: x\r\n\r\n"
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nde\r\n1;x=y\r\nf\r\n0\r\n\r\n"
       "GET /query?4 HTTP/1.1\r\nHost: x\r\n\r\n");
  for (const char* want : {"1", "abc", "def", "4"}) {
    auto r = read(fd);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, want);
  }
}

TEST_F(ServerTest, HeadSendsLengthButNoBody) {
  Fd fd{connect()};
  // The GET right behind shows that no body bytes followed the HEAD answer.
  send(fd, "HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\nGET /query?after HTTP/1.1\r\nHost: x\r\n\r\n");
  // The flag is needed because the answer announces 5 bytes that never follow.
  auto h = read(fd, true);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->headers["content-length"], "5");
  auto g = read(fd);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(g->body, "after");
}

// The interim 100 is tied to the handler's first body read: /echo triggers it, while /ignore gets
// its final answer without one.
TEST_F(ServerTest, ContinueOnlyWhenTheBodyIsRead) {
  {
    Fd fd{connect()};
    send(fd, "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    auto c = read(fd);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->statusLine, "HTTP/1.1 100 Continue");
    EXPECT_TRUE(c->headers.empty());
    // The body is held back until the 100 has arrived, as a waiting client would do.
    send(fd, "12345");
    auto r = read(fd);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "12345");
  }
  {
    Fd fd{connect()};
    send(fd, "POST /ignore HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    auto r = read(fd);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "ignored");
    // The body never came, so the connection can't be reused.
    EXPECT_EQ(r->headers["connection"], "close");
    EXPECT_TRUE(closed(fd));
  }
}

TEST_F(ServerTest, UnreadSmallBodyIsDrained) {
  Fd fd{connect()};
  // The five x bytes have to be skipped before the next parse, or the second request would begin
  // with "xxxxxGET".
  send(fd, "POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nxxxxxGET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  auto a = read(fd);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "ignored");
  EXPECT_FALSE(a->headers.count("connection"));
  auto b = read(fd);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->body, "hello");
}

TEST_F(ServerTest, BodyLimitAnswersThenCloses) {
  // 11 bytes: the reader has taken the whole body, and still the connection closes.
  for (std::size_t length : {100u, 11u}) {
    SCOPED_TRACE(length);
    Fd fd{connect()};
    // A second request follows the body directly. It must stay unanswered, which the closed check
    // at the end of the loop confirms.
    send(fd, "POST /echo?limit=10 HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" +
                 std::string(length, 'a') + "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = read(fd);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->body, "http: request body too large");
    EXPECT_EQ(r->headers["connection"], "close");
    EXPECT_TRUE(closed(fd));
  }
}

// The limit is inclusive: ten bytes pass, and the read that then finds the end must not report an
// excess.
TEST_F(ServerTest, BodyAtTheLimitIsAccepted) {
  Fd fd{connect()};
  send(fd, "POST /echo?limit=10 HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789");
  auto r = read(fd);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "0123456789");
}

TEST_F(ServerTest, AmbiguousFramingIsRejectedAndNothingBehindItAnswered) {
  struct Case {
    const char* name;
    std::string head;
    int status;
  };
  // A lone unknown coding is 501, as the framing is clear but not supported. Conflicting or
  // malformed framing is 400, whichever header comes first.
  const Case cases[] = {
      {"length and chunked", "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n", 400},
      {"chunked and length", "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n", 400},
      {"other coding and length", "Transfer-Encoding: gzip\r\nContent-Length: 4\r\n", 400},
      {"unknown coding", "Transfer-Encoding: gzip\r\n", 501},
      {"two codings", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 400},
      {"different lengths", "Content-Length: 4\r\nContent-Length: 5\r\n", 400},
      {"length list", "Content-Length: 4, 4\r\n", 400},
      {"negative length", "Content-Length: -4\r\n", 400},
      {"non-numeric length", "Content-Length: four\r\n", 400},
      {"missing host", "", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fd fd{connect()};
    std::string host = std::string(c.name) == "missing host" ? "" : "Host: x\r\n";
    // What follows the head is an empty chunked body and then a GET. A server that settled for one
    // reading of the framing could go on to the GET, so the close shows that it did not guess.
    send(fd, "POST /echo HTTP/1.1\r\n" + host + c.head + "\r\n0\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = read(fd);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->headers["connection"], "close");
    EXPECT_TRUE(closed(fd));
  }
}

// Equal values in separate fields collapse into one, unlike the list "4, 4" in a single field,
// which is refused.
TEST_F(ServerTest, RepeatedEqualLengthIsAccepted) {
  Fd fd{connect()};
  send(fd, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok");
  auto r = read(fd);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
}

// Chunked coding belongs to HTTP/1.1, so a 1.0 request that uses it has no valid framing. No Host
// is sent, as 1.0 does not require one.
TEST_F(ServerTest, ChunkedInHttp10IsRejected) {
  Fd fd{connect()};
  send(fd, "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
  auto r = read(fd);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_TRUE(closed(fd));
}

TEST_F(ServerTest, MalformedRequestGets400) {
  // In turn: a request line without its parts, a space inside the target, an invalid percent
  // escape, and a header line without a colon.
  for (const char* raw : {"GARBAGE\r\n\r\n", "GET /a b HTTP/1.1\r\nHost: x\r\n\r\n", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",
                          "GET /x HTTP/1.1\r\nBad Header\r\n\r\n"}) {
    SCOPED_TRACE(raw);
    Fd fd{connect()};
    send(fd, raw);
    auto r = read(fd);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(closed(fd));
  }
}

TEST_F(ServerTest, HeaderLimit) {
  auto fields = [](int n) {
    std::string f;
    for (int i = 0; i < n; ++i) f += "X-F" + std::to_string(i) + ": " + std::string(8000, 'a') + "\r\n";
    return f;
  };
  // Each field takes 8008 to 8010 bytes with its name and line end. 130 of them make 1,041,190
  // bytes, just below the 1,048,576 of 1 MiB, and 132 make 1,057,210. The last case stays far
  // below that total, so only the limit on a single field can reject it.
  const struct {
    const char* name;
    std::string fields;
    int status;
  } cases[] = {
      {"just under 1 MiB", fields(130), 200},
      {"over 1 MiB", fields(132), 431},
      {"one field over 64 KiB", "X-Big: " + std::string(70000, 'a') + "\r\n", 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fd fd{connect()};
    send(fd, "GET /hello HTTP/1.1\r\nHost: x\r\n" + c.fields + "\r\n");
    auto r = read(fd);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status != 200) {
      EXPECT_TRUE(closed(fd));
    }
  }
}

TEST_F(ServerTest, Http10ClosesUnlessKeepAliveAsked) {
  {
    Fd fd{connect()};
    send(fd, "GET /hello HTTP/1.0\r\n\r\n");
    auto r = read(fd);
    ASSERT_TRUE(r);
    // The status line repeats the version of the request.
    EXPECT_EQ(r->statusLine, "HTTP/1.0 200 OK");
    EXPECT_EQ(r->body, "hello");
    EXPECT_TRUE(closed(fd));
  }
  {
    Fd fd{connect()};
    send(fd, "GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto r = read(fd);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->headers["connection"], "keep-alive");
    // Keep-alive counts for one request only; this one does not ask for it, so its answer is the
    // last.
    send(fd, "GET /query?again HTTP/1.0\r\n\r\n");
    auto r2 = read(fd);
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->body, "again");
    EXPECT_TRUE(closed(fd));
  }
}

TEST_F(ServerTest, ThrowingHandlerClosesOnlyItsConnection) {
  Fd other{connect()};
  send(other, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(read(other));
  {
    Fd fd{connect()};
    send(fd, "GET /throw HTTP/1.1\r\nHost: x\r\n\r\n");
    // Nothing at all is sent for an escaped exception, not even an error status: a single byte
    // would make this false.
    EXPECT_TRUE(closed(fd));
  }
  send(other, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = read(other);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
}

class SlowHeaderTest : public ServerTest {
 protected:
  void SetUp() override {
    http::ServerOptions o;
    // Far below the client's 10-second receive timeout, so a close seen by the test comes from the
    // server and not from the client giving up.
    o.headerTimeout = std::chrono::milliseconds(300);
    startServer(o);
  }
};

TEST_F(SlowHeaderTest, IncompleteHeaderIsCutOff) {
  Fd fd{connect()};
  // The blank line that ends the head never comes, so only the header timeout can end the wait.
  send(fd, "GET /hello HTTP/1.1\r\nHost:");
  EXPECT_TRUE(closed(fd));
}

// Whether a descriptor of this process is a TCP socket listening on `port`
// (IPv4 or IPv6), by the inodes of /proc/net/tcp* against /proc/self/fd.
bool listensHere(unsigned short port) {
  std::set<std::string> listening;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // The inode is the tenth column; the others are read just to get past them.
      row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const auto colon = local.rfind(':');
      if (colon == std::string::npos || state != "0A") continue;
      // The local address is written as address:port in hexadecimal, so a port field of 1F90 means
      // 8080.
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) listening.insert(inode);
    }
  }
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    // The link text looks like "socket:[12345]". Skipping 8 characters and taking 9 fewer than the
    // length leaves "12345". An unreadable link is passed over, as a descriptor may be closed
    // during the walk.
    if (!ec && target.starts_with("socket:[") && listening.count(target.substr(8, target.size() - 9))) return true;
  }
  return false;
}

TEST_F(ServerTest, ShutdownClosesIdleConnectionsAndFinishes) {
  Fd idle{connect()};
  send(idle, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(read(idle));
  ASSERT_TRUE(listensHere(port_)) << "the probe below could not see a listening socket";
  // Atomic because an I/O thread sets it while the test thread polls.
  std::atomic<bool> done{false};
  server_->shutdown(std::chrono::milliseconds(5000), [&] { done = true; });
  EXPECT_TRUE(closed(idle));
  // Waits up to 5 seconds, in 500 steps of 10 ms.
  for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(done);
  // No new connections are taken: no descriptor of this process is a socket
  // listening on the port any more (a connect could not tell: another
  // program may bind the freed port, or the kernel may self-connect).
  EXPECT_FALSE(listensHere(port_));
}

TEST_F(ServerTest, DrainEndsEachConnectionAfterItsNextAnswer) {
  Fd idle{connect()};
  send(idle, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(read(idle));
  server_->drain();
  // New connections are still taken, and end after their answer.
  Fd fresh{connect()};
  send(fresh, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  auto first = read(fresh);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "hello");
  EXPECT_EQ(first->headers["connection"], "close");
  EXPECT_TRUE(closed(fresh));
  // The idle connection is not closed under its client: the server has
  // served a whole connection since the drain, so a close of idle ones
  // would have come by now. Its next request is answered, and that answer
  // ends it.
  char c;
  // The non-blocking read tells the states apart: -1 with EAGAIN means open and silent, whereas a
  // closed connection would return 0.
  EXPECT_EQ(::recv(idle, &c, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN);
  send(idle, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = read(idle);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(r->headers["connection"], "close");
  EXPECT_TRUE(closed(idle));
}

TEST(HttpServerListen, Errors) {
  boost::asio::io_context io;
  http::HttpServer a(io, testHandler);
  // The context is never run, so listen has to bind and report errors before it returns.
  ASSERT_TRUE(a.listen("0"));
  std::string port = std::to_string(a.boundPort());
  http::HttpServer b(io, testHandler);
  auto r = b.listen(port);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "listen tcp :" + port + ": bind: address already in use");
  http::HttpServer c(io, testHandler);
  // One server object takes all the bad values, so a failed listen must leave it usable for
  // another try. 70000 is numeric but above 65535.
  for (const char* bad : {"abc", "70000", "", "-1"}) {
    SCOPED_TRACE(bad);
    auto e = c.listen(bad);
    ASSERT_FALSE(e);
    EXPECT_NE(e.error().find("invalid port"), std::string::npos);
  }
}

}  // namespace
