/*
 * Tests the command's HTTP client: the text made from a refused answer, percent-encoding, and real
 * uploads over loopback. For the uploads, OneShotServer serves a single connection on its own
 * thread and records what arrived. Its accessors join that thread before they read the recorded
 * fields, so these need no lock.
 */
#include "cli/api.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <thread>

#include "cli/multipart_body.h"

namespace {

// A JSON body with an "error" string yields that string alone. Otherwise the text is built from
// the status and the body, without its final newline, and an empty body leaves out the colon as
// well.
TEST(Api, RefusalTextIsTheServicesMessage) {
  struct Case {
    long status;
    const char* body;
    const char* text;
  } cases[] = {
      {401, "{\"error\":\"authentication required\"}\n", "authentication required"},
      {409, R"({"error":"missing files","missing":["a"]})", "missing files"},
      {404, "404 page not found\n", "the service answered 404: 404 page not found"},
      {502, "", "the service answered 502"},
      {500, R"({"message":"other shape"})", R"(the service answered 500: {"message":"other shape"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(cli::refusalText(cli::Answer{c.status, c.body, {}}), c.text);
  }
}

// Encoding works on UTF-8 bytes, so ü becomes the two escapes %C3%BC. A space becomes %20 rather
// than '+', and '/' is escaped too.
TEST(Api, UrlEncodeLeavesOnlyUnreserved) {
  EXPECT_EQ(cli::urlEncode("My site/ü?&=#%+"), "My%20site%2F%C3%BC%3F%26%3D%23%25%2B");
  EXPECT_EQ(cli::urlEncode("a-b_c.d~e"), "a-b_c.d~e");
}

// One HTTP exchange on loopback: reads a request head, answers 100 Continue
// when asked to, reads the body its Content-Length gives, answers 200 {}.
class OneShotServer {
 public:
  OneShotServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, which lets bind() pick a free one; getsockname() then writes the chosen
    // port back into addr.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Listening starts before the thread does, so a client may connect as soon as the constructor
    // returns. On failure port_ stays 0 and no thread is started, which the test checks through
    // port().
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~OneShotServer() {
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }
  // Lower-cased, once the exchange is over.
  std::string head() {
    // Waits for serve() to finish, so a client must have connected before this is called.
    if (thread_.joinable()) thread_.join();
    return head_;
  }
  std::size_t bodyBytes() {
    if (thread_.joinable()) thread_.join();
    return body_;
  }

 private:
  void serve() {
    const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::string in;
    char buf[65536];
    // Returns false at end of stream or on an error, which also ends the read loops below when the
    // client stops early.
    auto more = [&] {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n > 0) in.append(buf, static_cast<std::size_t>(n));
      return n > 0;
    };
    // One read may bring the end of the head together with the start of the body, so both are
    // gathered in the same buffer.
    while (in.find("\r\n\r\n") == std::string::npos && more()) {
    }
    const auto end = in.find("\r\n\r\n");
    if (end != std::string::npos) {
      head_ = in.substr(0, end);
      std::transform(head_.begin(), head_.end(), head_.begin(), [](unsigned char ch) { return std::tolower(ch); });
      const auto at = head_.find("content-length: ");
      // 16 is the length of "content-length: ", and stoul() stops at the line end behind the
      // digits.
      const std::size_t length = at == std::string::npos ? 0 : std::stoul(head_.substr(at + 16));
      if (head_.find("expect: 100-continue") != std::string::npos) {
        constexpr std::string_view kGoOn = "HTTP/1.1 100 Continue\r\n\r\n";
        (void)!::write(c, kGoOn.data(), kGoOn.size());
      }
      // The body starts 4 bytes after end, behind the blank line. With end at 100 and 154 bytes
      // read, 50 body bytes have arrived.
      while (in.size() - end - 4 < length && more()) {
      }
      body_ = in.size() - end - 4;
      constexpr std::string_view kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
      (void)!::write(c, kAnswer.data(), kAnswer.size());
    }
    ::close(c);
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string head_;
  std::size_t body_ = 0;
};

// Asking before sending costs a round trip: only a large body is announced.
TEST(Api, OnlyALargeBodyWaitsForTheGoAhead) {
  struct Case {
    std::size_t bytes;
    // The limit lies around 1 << 20, or 1048576 bytes. The 200 bytes on either side leave room for
    // the multipart framing, which adds to the size of the text.
    bool asks;
  } cases[] = {{100, false}, {(1 << 20) - 200, false}, {(1 << 20) + 200, true}, {3 << 20, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    OneShotServer server;
    ASSERT_NE(server.port(), 0);
    cli::Api api("http://127.0.0.1:" + std::to_string(server.port()), "qvt_x");
    api.waits = {};
    cli::MultipartBody body("BND");
    body.addText("manifest", "manifest.json", std::string(c.bytes, 'x'), "application/json");
    body.close();
    auto answer = api.postBody("/api/deploy", body, nullptr);
    ASSERT_TRUE(answer) << answer.error().Message;
    EXPECT_EQ(answer->Status, 200);
    EXPECT_EQ(answer->Body, "{}");
    const std::string head = server.head();
    EXPECT_EQ(head.find("expect:") != std::string::npos, c.asks) << head;
    EXPECT_NE(head.find("authorization: bearer qvt_x"), std::string::npos) << head;
    // The server counts what follows the head, so this shows that the whole body was sent, whether
    // or not a go-ahead came first.
    EXPECT_EQ(server.bodyBytes(), body.size());
  }
}

}  // namespace
