// Raw bytes sent to the real HTTP server over a loopback connection, as a
// client would send them. The server must answer with a well-formed sequence
// of responses: one per request that reached the handler, in order, each
// with an exact Content-Length, and nothing after a response that closes the
// connection. Limits are small here so that their edges are within reach.
#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "check.h"
#include "platform/http/server.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct State {
  asio::io_context io;
  std::unique_ptr<http::HttpServer> server;
  unsigned short port = 0;
  int handled = 0;  // requests that reached the handler in the current input
};

State& state();

// Reads the body when the target asks for it ("read"), with a small limit;
// otherwise leaves it to the server to drain or refuse.
asio::awaitable<void> handle(http::Request& req, http::Response& res) {
  int seq = state().handled++;
  std::uint64_t got = 0;
  std::string outcome = "unread";
  if (req.target.find("read") != std::string::npos) {
    req.body->setLimit(2048);
    char buf[512];
    outcome = "read";
    for (;;) {
      auto n = co_await req.body->read(buf, sizeof buf);
      if (!n) {
        outcome = n.error().message;
        break;
      }
      if (*n == 0) break;
      got += *n;
    }
  }
  res.headers.set("X-Seq", std::to_string(seq));
  res.headers.set("X-Method", req.method);
  res.body = outcome + " " + std::to_string(got) + "\n";
  if (req.target.find("close") != std::string::npos) res.close = true;
}

State& state() {
  static State* s = [] {
    auto* st = new State;
    http::ServerOptions opts;
    opts.headerLimit = 4096;
    opts.drainLimit = 1024;
    st->server = std::make_unique<http::HttpServer>(st->io, handle, opts);
    auto ok = st->server->listen("0");
    if (!ok) fuzz::fail(ok.error().c_str(), __FILE__, __LINE__);
    st->port = st->server->boundPort();
    st->server->start();
    return st;
  }();
  return *s;
}

asio::awaitable<void> sendAll(std::shared_ptr<tcp::socket> sock, std::string bytes) {
  co_await asio::async_write(*sock, asio::buffer(bytes), kTuple);
  boost::system::error_code ec;
  sock->shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<std::string> exchange(std::string bytes) {
  auto& st = state();
  auto sock = std::make_shared<tcp::socket>(st.io);
  auto [cec] = co_await sock->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), st.port), kTuple);
  if (cec) fuzz::fail(("connect: " + cec.message()).c_str(), __FILE__, __LINE__);
  asio::co_spawn(st.io, sendAll(sock, std::move(bytes)), asio::detached);
  std::string out;
  char buf[16384];
  for (;;) {
    auto [ec, n] = co_await sock->async_read_some(asio::buffer(buf), kTuple);
    out.append(buf, n);
    if (ec) break;
  }
  co_return out;
}

bool iequals(std::string_view a, std::string_view b) { return http::iequals(a, b); }

// Walks the responses in `out` and checks them against the handled requests.
void checkResponses(std::string_view out, int handled) {
  std::size_t at = 0;
  int nextSeq = 0;
  bool closed = false;
  while (at < out.size()) {
    FUZZ_CHECK(!closed);
    std::size_t end = out.find("\r\n\r\n", at);
    FUZZ_CHECK(end != std::string_view::npos);
    std::string_view head = out.substr(at, end - at);
    at = end + 4;
    FUZZ_CHECK((head.starts_with("HTTP/1.1 ") || head.starts_with("HTTP/1.0 ")) && head.size() >= 12);
    int status = (head[9] - '0') * 100 + (head[10] - '0') * 10 + (head[11] - '0');
    FUZZ_CHECK(status >= 100 && status <= 599);
    if (status == 100) continue;

    int lengths = 0;
    std::uint64_t length = 0;
    bool head_ = false, close = false, haveSeq = false;
    int seq = -1;
    std::size_t line = head.find("\r\n");
    while (line != std::string_view::npos) {
      std::size_t next = head.find("\r\n", line + 2);
      std::string_view field = head.substr(line + 2, next == std::string_view::npos ? std::string_view::npos : next - line - 2);
      line = next;
      std::size_t colon = field.find(": ");
      FUZZ_CHECK(colon != std::string_view::npos);
      std::string_view name = field.substr(0, colon), value = field.substr(colon + 2);
      if (iequals(name, "Content-Length")) {
        ++lengths;
        length = std::stoull(std::string(value));
      } else if (iequals(name, "Connection")) {
        close = close || value == "close";
      } else if (name == "X-Method") {
        head_ = value == "HEAD";
      } else if (name == "X-Seq") {
        haveSeq = true;
        seq = std::stoi(std::string(value));
      }
    }
    FUZZ_CHECK(lengths == 1);
    if (haveSeq) {
      FUZZ_CHECK(seq == nextSeq);
      ++nextSeq;
    } else {
      // The server's own refusal ends the connection.
      FUZZ_CHECK(status >= 400 && close);
    }
    if (!head_) {
      FUZZ_CHECK(out.size() - at >= length);
      at += length;
    }
    closed = close;
  }
  FUZZ_CHECK(nextSeq == handled);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::signal(SIGPIPE, SIG_IGN);
  state();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& st = state();
  st.handled = 0;
  std::string out = fuzz::runAwaitable(st.io, exchange(std::string(reinterpret_cast<const char*>(data), size)));
  st.io.poll();  // lets the server's side of the connection finish
  checkResponses(out, st.handled);
  return 0;
}
