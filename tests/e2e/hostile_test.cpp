// Hostile and unusual clients against the running service: slow headers,
// oversized headers, ambiguous body lengths with a request hidden behind
// them, pipelining and HTTP/1.0.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::Service;

class Hostile : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (e2e::haveEnv()) svc_ = new Service();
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

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

TEST_F(Hostile, SlowHeadersDoNotHoldTheServerAndAreCutOffAtTenSeconds) {
  constexpr int kSlow = 200;
  const std::string header = "GET /healthz HTTP/1.1\r\nHost: quorvel.test\r\nX-Slow: " + std::string(100, 'a');
  struct Slow {
    int fd = -1;
    Clock::time_point opened;
    std::optional<Clock::duration> closedAfter;
  };
  std::vector<Slow> slow(kSlow);
  for (auto& s : slow) {
    s.fd = connectLoopback(svc().port());
    ASSERT_GE(s.fd, 0) << "connect";
    s.opened = Clock::now();
  }

  // One byte a second on every connection; a connection that the server
  // closes shows up as readable with nothing (or a reset) to read.
  std::atomic<bool> done = false;
  std::thread dripper([&] {
    for (std::size_t i = 0; !done && i < header.size(); ++i) {
      auto tick = Clock::now();
      for (auto& s : slow) {
        if (s.closedAfter) continue;
        ::send(s.fd, &header[i], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      while (!done && Clock::now() - tick < 1s) {
        std::vector<pollfd> fds;
        std::vector<Slow*> who;
        for (auto& s : slow)
          if (!s.closedAfter) {
            fds.push_back({s.fd, POLLIN, 0});
            who.push_back(&s);
          }
        if (fds.empty()) return;
        ::poll(fds.data(), fds.size(), 50);
        for (std::size_t k = 0; k < fds.size(); ++k) {
          if (!fds[k].revents) continue;
          char buf[512];
          ssize_t n = ::recv(fds[k].fd, buf, sizeof buf, MSG_DONTWAIT);
          if (n <= 0) who[k]->closedAfter = Clock::now() - who[k]->opened;
        }
      }
    }
  });

  // Others are served all the while.
  auto c = svc().client();
  c.timeout = 5s;
  for (int i = 0; i < 16; ++i) {
    auto r = c.get("/healthz");
    EXPECT_EQ(r.status, 200);
    c.disconnect();
    std::this_thread::sleep_for(500ms);
  }

  // Every slow client is cut off, none before its ten seconds are up.
  auto deadline = Clock::now() + 20s;
  auto allClosed = [&] {
    for (const auto& s : slow)
      if (!s.closedAfter) return false;
    return true;
  };
  while (!allClosed() && Clock::now() < deadline) std::this_thread::sleep_for(100ms);
  done = true;
  dripper.join();
  int open = 0;
  for (const auto& s : slow) {
    if (!s.closedAfter) {
      ++open;
    } else {
      EXPECT_GE(*s.closedAfter, 9500ms);
      EXPECT_LE(*s.closedAfter, 15s);
    }
    ::close(s.fd);
  }
  EXPECT_EQ(open, 0) << "slow clients still connected after 30 s";
  EXPECT_EQ(c.get("/healthz").status, 200);
}

TEST_F(Hostile, HugeHeaderIsRefusedAndTheConnectionClosed) {
  e2e::RawConnection raw(svc().port());
  std::string head = "GET /healthz HTTP/1.1\r\nHost: quorvel.test\r\n";
  for (int i = 0; head.size() < (2u << 20); ++i) head += "X-Pad-" + std::to_string(i) + ": " + std::string(8000, 'p') + "\r\n";
  head += "\r\n";
  // The server may stop reading once it has seen enough; the answer still comes.
  std::thread sender([&] { raw.send(head); });
  auto r = raw.readResponse(10s);
  sender.join();
  ASSERT_TRUE(r.has_value()) << "no answer to a 2 MiB header";
  EXPECT_EQ(r->status, 431);
  EXPECT_TRUE(raw.waitClosed(5s));
}

TEST_F(Hostile, AmbiguousBodyLengthsAreRefusedAndWhatFollowsIsNeverAnswered) {
  const std::string smuggled = "GET /healthz HTTP/1.1\r\nHost: quorvel.test\r\n\r\n";
  struct Case {
    const char* name;
    std::string fields;
    const char* version = "HTTP/1.1";
  };
  const Case cases[] = {
      {"length and chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"},
      {"chunked and length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n"},
      {"two different lengths", "Content-Length: 5\r\nContent-Length: 0\r\n"},
      {"a list of lengths", "Content-Length: 5, 0\r\n"},
      {"negative length", "Content-Length: -5\r\n"},
      {"non-numeric length", "Content-Length: five\r\n"},
      {"length with a sign", "Content-Length: +5\r\n"},
      {"hexadecimal length", "Content-Length: 0x5\r\n"},
      {"chunked on HTTP/1.0", "Transfer-Encoding: chunked\r\n", "HTTP/1.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::RawConnection raw(svc().port());
    // The body is five bytes, or an empty chunked body: either reading leaves
    // the next request where it is.
    std::string req = std::string("POST /api/login ") + c.version + "\r\nHost: quorvel.test\r\n" + c.fields + "\r\n0\r\n\r\n";
    ASSERT_TRUE(raw.send(req + smuggled));
    auto r = raw.readResponse(5s);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->header("Connection"), "close");
    std::string rest = raw.readFor(2s);
    EXPECT_EQ(rest.find("HTTP/1.1"), std::string::npos) << "a second answer: " << rest;
    EXPECT_TRUE(raw.closed());
  }

  // A request-like body is data, never a request of its own.
  e2e::RawConnection raw(svc().port());
  ASSERT_TRUE(raw.send("POST /nothing HTTP/1.1\r\nHost: quorvel.test\r\nContent-Length: " +
                       std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled + smuggled));
  auto first = raw.readResponse(5s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->status, 404);
  auto second = raw.readResponse(5s);  // the one after the body
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(second->body, "ok");
  EXPECT_EQ(raw.readFor(1s), "");
}

TEST_F(Hostile, PipelinedRequestsAreAnsweredInOrder) {
  e2e::RawConnection raw(svc().port());
  ASSERT_TRUE(raw.send("GET /healthz HTTP/1.1\r\nHost: quorvel.test\r\n\r\n"
                       "HEAD /static/style.css HTTP/1.1\r\nHost: quorvel.test\r\n\r\n"
                       "GET /no/such/page HTTP/1.1\r\nHost: quorvel.test\r\n\r\n"));
  auto a = raw.readResponse(5s);
  auto b = raw.readResponse(5s, /*head=*/true);
  auto c = raw.readResponse(5s);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "ok");
  EXPECT_EQ(b->status, 200);
  EXPECT_EQ(b->header("Content-Type").value_or("").rfind("text/css", 0), 0u);
  EXPECT_NE(b->header("Content-Length").value_or("0"), "0");
  EXPECT_EQ(b->body, "");
  EXPECT_EQ(c->status, 404);
  EXPECT_TRUE(raw.reusable());
  EXPECT_EQ(raw.readFor(500ms), "") << "nothing but the three answers";
}

TEST_F(Hostile, Http10) {
  // Without Host and without keep-alive: one answer, then the server closes.
  {
    e2e::RawConnection raw(svc().port());
    ASSERT_TRUE(raw.send("GET /healthz HTTP/1.0\r\n\r\n"));
    auto r = raw.readResponse(5s);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "ok");
    EXPECT_TRUE(raw.waitClosed(5s));
  }
  // Keep-alive asked for: the connection serves a second request.
  e2e::RawConnection raw(svc().port());
  ASSERT_TRUE(raw.send("GET /healthz HTTP/1.0\r\nHost: quorvel.test\r\nConnection: keep-alive\r\n\r\n"));
  auto first = raw.readResponse(5s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->header("Connection").value_or(""), "keep-alive");
  ASSERT_TRUE(raw.send("HEAD /healthz HTTP/1.0\r\nHost: quorvel.test\r\n\r\n"));
  auto second = raw.readResponse(5s, /*head=*/true);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(second->body, "");
  EXPECT_TRUE(raw.waitClosed(5s));
}

}  // namespace
