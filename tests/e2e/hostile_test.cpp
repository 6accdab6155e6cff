// Hostile and unusual clients against the running service: slow headers,
// oversized headers, ambiguous body lengths with a request hidden behind
// them, pipelining and HTTP/1.0, paths that try to leave an artifact's
// folder, and multipart forms built to break the reader.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::Service;

// Each test drives a live service from the client side and judges it by what comes back over the
// socket, by its database rows, or by its files and memory. Requests that must be malformed,
// pipelined or cut short are written byte by byte through raw connections, while well-formed ones
// go through the harness client. The fixture supplies the service through svc(), and HostileForms
// adds a signed-in user and a look at the staging folder after each test. Where a test uploads or
// drips from a second thread, that thread is joined before the results are judged.
class Hostile : public e2e::ServiceSuite<Hostile> {};

// A connected socket, or -1 with errno set.
int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // close() may overwrite errno, so the reason connect failed is kept across it for the caller's
    // message.
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  // Without this the kernel may hold back small writes while earlier ones are unacknowledged, and
  // the one-byte sends of the slow-header test would bunch up.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The header is 151 bytes long and has no final blank line. At one byte a second it would take
// about two and a half minutes to send, far longer than the test waits, so a close can't be the
// result of a finished request.
TEST_F(Hostile, SlowHeadersDoNotHoldTheServerAndAreCutOffAtTenSeconds) {
  constexpr int kSlow = 200;
  const std::string header = "GET /healthz HTTP/1.1\r\nHost: quorvel.test\r\nX-Slow: " + std::string(100, 'a');
  struct Slow {
    int fd = -1;
    Clock::time_point opened;
    // Empty while the connection counts as open. The dripper sets it once, and from then on
    // neither sends to that socket nor polls it.
    std::optional<Clock::duration> closedAfter;
  };
  std::vector<Slow> slow(kSlow);
  for (auto& s : slow) {
    s.fd = connectLoopback(svc().port());
    ASSERT_GE(s.fd, 0) << "connect: " << std::strerror(errno);
    s.opened = Clock::now();
  }

  // One byte a second on every connection; a connection that the server
  // closes shows up as readable with nothing (or a reset) to read.
  std::atomic<bool> done = false;
  std::thread dripper([&] {
    // One pass is one tick: a single byte to each open connection, then the rest of the second
    // spent watching for closes. Polling in slices of at most 50 ms keeps the recorded times close
    // to the real ones.
    for (std::size_t i = 0; !done && i < header.size(); ++i) {
      auto tick = Clock::now();
      for (auto& s : slow) {
        if (s.closedAfter) continue;
        ::send(s.fd, &header[i], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      while (!done && Clock::now() - tick < 1s) {
        std::vector<pollfd> fds;
        // Runs parallel to fds, so index k names the same connection in both. Both are rebuilt
        // each round because closed connections drop out.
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
          // Zero is an orderly close and a negative result a reset. Bytes that do arrive, such as
          // an error answer sent before the close, are discarded and the connection stays under
          // watch until the close itself shows.
          if (n <= 0) who[k]->closedAfter = Clock::now() - who[k]->opened;
        }
      }
    }
  });

  // Others are served all the while.
  auto c = svc().client();
  // A request stuck behind the slow clients then fails instead of waiting until they are cut off.
  // The sixteen rounds with their half-second pauses last at least eight seconds, most of the time
  // the slow clients are expected to live.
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
  // Must come before the join, since the dripper otherwise goes on until all connections are
  // closed or the header runs out.
  done = true;
  dripper.join();
  int open = 0;
  for (const auto& s : slow) {
    if (!s.closedAfter) {
      ++open;
    } else {
      // The clock starts when connect returns, which need not be the moment the server starts its
      // own, hence half a second of slack below ten. The upper bound leaves five seconds for a
      // late close.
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
  // Gives 262 padding lines of about 8 kB each under different names, so it is the sum of the
  // header that gets large and not one line.
  for (int i = 0; head.size() < (2u << 20); ++i) head += "X-Pad-" + std::to_string(i) + ": " + std::string(8000, 'p') + "\r\n";
  head += "\r\n";
  // The server may stop reading once it has seen enough; the answer still comes.
  std::thread sender([&] { raw.send(head); });
  // Reading has to run alongside the sending: if the server stops taking bytes, a send on this
  // thread could block before the answer was ever read.
  auto r = raw.readResponse(10s);
  // Joined ahead of the ASSERT, which returns from the test on failure; destroying a thread that
  // is still joinable would terminate the whole test program.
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
    // Applies to each case that doesn't name a version; only the last one does.
    const char* version = "HTTP/1.1";
  };
  // The first two cases hold the same fields in opposite order, so a server that lets the first or
  // the last one win is caught either way.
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
    // The refusal has already been consumed, so a further status line within these two seconds
    // could only answer the leftover body or the hidden request.
    std::string rest = raw.readFor(2s);
    EXPECT_EQ(rest.find("HTTP/1.1"), std::string::npos) << "a second answer: " << rest;
    EXPECT_TRUE(raw.closed());
  }

  // A request-like body is data, never a request of its own.
  e2e::RawConnection raw(svc().port());
  // The request text is 45 bytes and is sent twice after a Content-Length of 45: the first copy is
  // the body, the second a real request. Two answers are right, 404 and then 200; a third would
  // mean that the body had been run as a request.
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
  // An answer to HEAD carries the Content-Length of the file but no body. Without the flag the
  // reader would take the following answer for that body.
  auto b = raw.readResponse(5s, /*head=*/true);
  auto c = raw.readResponse(5s);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "ok");
  EXPECT_EQ(b->status, 200);
  // rfind with position 0 tests for a prefix, so a charset parameter after the type is accepted.
  EXPECT_EQ(b->header("Content-Type").value_or("").rfind("text/css", 0), 0u);
  // The fallback "0" makes a missing length fail in the same way as a length of zero.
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
  // This request leaves out keep-alive, and HTTP/1.0 closes by default, so the connection must end
  // after the second answer even though the first one kept it open.
  ASSERT_TRUE(raw.send("HEAD /healthz HTTP/1.0\r\nHost: quorvel.test\r\n\r\n"));
  auto second = raw.readResponse(5s, /*head=*/true);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(second->body, "");
  EXPECT_TRUE(raw.waitClosed(5s));
}

// ----------------------------------------------------------- paths

TEST_F(Hostile, TraversalNeverReachesAFileOutsideTheArtifact) {
  // An artifact with its own index, and secrets all around it: beside it in
  // the artifacts folder, in another artifact, in DATA_DIR and above it.
  auto owner = svc().createUser("traversal-owner", "secret123");
  // Inserts a row only and returns its id. The folder on disk is made by the writes below, and the
  // same id serves as folder name and as first label of the host name.
  auto newArtifact = [&] {
    return svc()
        .sql()
        .value("INSERT INTO artifacts(owner_id, name) VALUES ($1, 'a') RETURNING id", {std::to_string(owner.id)})
        .value();
  };
  const std::string id = newArtifact(), other = newArtifact();
  const fs::path data = svc().dataDir(), dir = data / "artifacts" / id;
  auto write = [](const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  };
  write(dir / "index.html", "own index");
  write(dir / "sub" / "page.txt", "own page");
  write(data / "artifacts" / "secret.txt", "SECRET beside");
  write(data / "artifacts" / other / "secret.txt", "SECRET other artifact");
  write(data / "secret.txt", "SECRET data folder");
  // This file is not removed afterwards, which is why HostileForms::TearDown passes over the name
  // secret.txt.
  write(data / "tmp" / "secret.txt", "SECRET staging");
  write(data.parent_path() / "secret.txt", "SECRET above");

  const std::string segment4k(4096, 's');
  std::string manyUps;
  // 300 steps of five characters make a 1500-character climb, far deeper than the folder can lie.
  for (int i = 0; i < 300; ++i) manyUps += "..%2f";
  // Besides plain and once-encoded dots there are forms that turn dangerous only under a wrong
  // decoding. "%252e" becomes "%2e" after one pass and a dot only after a second; "%c0%ae" and
  // "%c0%af" are overlong UTF-8 for "." and "/", which a strict decoder rejects. Others rely on a
  // backslash being taken as a separator, or on a NUL cutting the path short after it was checked.
  const std::vector<std::string> targets = {
      "/../secret.txt", "/../../secret.txt", "/../" + other + "/secret.txt", "/..%2fsecret.txt", "/..%2F" + other + "%2Fsecret.txt",
      "/%2e%2e/secret.txt", "/%2E%2E%2Fsecret.txt", "/.%2e/secret.txt", "/%2e./tmp/secret.txt",
      "/%252e%252e/secret.txt", "/%252e%252e%252fsecret.txt", "/..%255csecret.txt",
      "/..\\secret.txt", "/..%5csecret.txt", "/..%5C..%5Csecret.txt", "/sub\\..\\..\\secret.txt",
      "/%c0%ae%c0%ae/secret.txt", "/%c0%ae%c0%ae%c0%afsecret.txt", "/%e0%80%ae%e0%80%ae/secret.txt",
      "/%c0%2e%c0%2e/secret.txt", "/%uff0e%uff0e/secret.txt", "/..%c0%afsecret.txt",
      "/..%00/secret.txt", "/%00/../secret.txt", "/secret.txt%00", "/sub/page.txt%00/../../../secret.txt",
      "/" + segment4k + "/../../secret.txt", "/" + segment4k + "%2f..%2f..%2fsecret.txt",
      "/sub/" + segment4k, "/" + manyUps + "secret.txt", "/" + manyUps + "artifacts/" + other + "/secret.txt",
      "//../secret.txt", "/./.././secret.txt", "/..;/secret.txt", "/...//secret.txt", "/.../.../secret.txt",
      "/%2e%2e%2f%2e%2e%2f%2e%2e%2fetc%2fpasswd", "/../../../../../../etc/passwd",
  };
  auto c = svc().client(id + "." + svc().baseDomain());
  for (const auto& t : targets) {
    SCOPED_TRACE(t.size() > 200 ? t.substr(0, 200) + "..." : t);
    auto r = c.get(t);
    // The marker is looked for whatever the status, so a secret quoted in an error page fails too.
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos) << r.status << " " << r.body;
    // A target may resolve to something inside the artifact, but a 200 must then carry one of its
    // two own files. Other statuses are not pinned down.
    if (r.status == 200) {
      EXPECT_TRUE(r.body == "own index" || r.body == "own page") << r.body;
    }
  }
  // The same, as raw bytes no client library would send: a NUL, a raw
  // backslash, bytes above 0x7f, an absolute-form target.
  const std::vector<std::string> raw = {
      std::string("/..\0/secret.txt", 15), "/..\\..\\secret.txt", "/\xc0\xae\xc0\xae/secret.txt",
      "http://" + id + "." + svc().baseDomain() + "/../secret.txt",
  };
  for (const auto& t : raw) {
    SCOPED_TRACE(t);
    e2e::RawConnection conn(svc().port());
    // The NUL target was built with an explicit length of 15, since a plain literal would have
    // ended at the NUL after "/..". It survives the concatenation here because std::string carries
    // its own length.
    ASSERT_TRUE(conn.send("GET " + t + " HTTP/1.1\r\nHost: " + id + "." + svc().baseDomain() + "\r\nConnection: close\r\n\r\n"));
    // The bytes are searched unparsed, so a refusal in any form passes, and so does a connection
    // closed without an answer.
    std::string all = conn.readFor(3s);
    EXPECT_EQ(all.find("SECRET"), std::string::npos) << all;
  }
}

// ----------------------------------------------------------- multipart forms

const std::string kBoundary = "----hostile-boundary-7f3a";

// The line break after the content belongs to the delimiter that follows and not to the file, so
// the result must be followed by another part or by closing(). The filename goes in unescaped; a
// quote in it would end the field early.
std::string filePart(const std::string& filename, const std::string& content) {
  return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"" + filename +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
}
std::string closing() { return "--" + kBoundary + "--\r\n"; }

class HostileForms : public Hostile {
 protected:
  void SetUp() override {
    Hostile::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function. Without this
    // check the sign-in would go ahead with no service behind it.
    if (IsSkipped() || HasFatalFailure()) return;
    // Gives each test its own user, "former1", "former2" and so on, so that artifacts() starts
    // from zero and is not affected by the other tests' uploads.
    static std::atomic<int> n{0};
    user_ = svc().signIn(client_, "former" + std::to_string(++n));
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, when there is no service to ask.
    if (!svc_) return;
    // Runs after accepted and refused uploads alike, so both have to leave the staging folder
    // empty.
    for (const auto& f : e2e::stagedFiles(svc().dataDir()))
      if (f != "secret.txt") ADD_FAILURE() << "left in the staging folder: " << f;
  }
  e2e::HttpResponse post(const std::string& body, const std::string& boundary = kBoundary) {
    return client_.post("/api/artifacts", body, {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
  }
  // Counts only this user's rows and returns the number as text, which is why the tests compare
  // with "0".
  std::string artifacts() {
    return svc().sql().value("SELECT count(*) FROM artifacts WHERE owner_id = $1", {std::to_string(user_.id)}).value();
  }
  // For raw connections, which don't go through client_ and have to present the session
  // themselves.
  std::string cookieHeader() const { return "Cookie: quorvel_session=" + user_.token + "\r\n"; }

  // No service when the cluster is unknown: the test is then skipped in SetUp.
  e2e::Client client_ = svc_ ? svc().client() : e2e::Client(0, "");
  e2e::TestUser user_;
};

// Takes the text from behind the nine characters of "error":" up to the last quote in the body, so
// {"error":"x"} gives x. This holds only while the error is the last string in the answer; escapes
// are left as they are.
std::string errorOf(const e2e::HttpResponse& r) {
  auto k = r.body.find("\"error\":\"");
  if (k == std::string::npos) return "<no error in " + r.body + ">";
  auto from = k + 9;
  return r.body.substr(from, r.body.rfind('"') - from);
}

TEST_F(HostileForms, RefusedFormsStoreNothing) {
  // One part over the limit, each with a single byte of content, so that the count is what trips
  // and not the size.
  std::string thousandOne;
  for (int i = 0; i < 1001; ++i) thousandOne += filePart("f" + std::to_string(i) + ".txt", "x");
  thousandOne += closing();

  std::string lf = "--" + kBoundary + "\nContent-Disposition: form-data; name=\"files\"; filename=\"a.txt\"\n\nlf only\n--" +
                   kBoundary + "--\n";
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  };
  // The second case puts a complete file before the unfinished one: the whole form must be
  // refused, with nothing kept of the good part. In the third, the header has no line end in
  // 100000 bytes, and the expected error is its size, not the missing end.
  const Case cases[] = {
      {"1001 parts", thousandOne, "invalid multipart form: multipart: more than 1000 parts"},
      {"a part that never ends", filePart("a.txt", "done") + "--" + kBoundary +
                                   "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"b.txt\"\r\n\r\n" +
                                   std::string(200000, 'u'),
       "invalid multipart form: multipart: unexpected end of form"},
      {"a part header that never ends", "--" + kBoundary + "\r\nX-Pad: " + std::string(100000, 'h'),
       "invalid multipart form: multipart: part header too large"},
      // Line feeds alone do not make a delimiter: no boundary is found.
      {"line feeds only", lf, "invalid multipart form: multipart: no boundary found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post(c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(errorOf(r), c.error);
    EXPECT_EQ(artifacts(), "0");
    // Each case starts on a new connection, so nothing left over from a refused upload can affect
    // the next.
    client_.disconnect();
  }
}

TEST_F(HostileForms, BoundaryLookAlikesInFileDataAreKeptByteForByte) {
  const std::string b = kBoundary;
  // Everything here looks like a delimiter ("\r\n--" boundary, then blanks
  // and a line break, or "--") without being one.
  const std::string content = "--" + b + "\r\n" +              // at the very start: no line break before it
                              "\n--" + b + "\n" +               // line feeds alone
                              "\r--" + b + "\r\n" +              // a carriage return alone
                              "\r\n--" + b + "x\r\n" +           // more after the boundary
                              "\r\n--" + b + "-\r\n" +           // one dash, not two
                              "\r\n--" + b.substr(0, b.size() - 1) + "\r\n" +  // one byte short
                              "\r\n-- " + b + "\r\n" +           // a blank after the dashes
                              std::string("\0\xff\r\n", 4) + "end";
  // In the request, the blank line ending the part header stands right before the content's first
  // boundary, and those line breaks must not count towards a delimiter. The two small files test
  // the other end: "crlf.bin" is followed by the delimiter's own line break and must keep exactly
  // one, and "empty.bin" must come out as a file of zero bytes.
  auto r = post(filePart("data.bin", content) + filePart("crlf.bin", "\r\n") + filePart("empty.bin", "") + closing());
  ASSERT_EQ(r.status, 201) << r.body;
  auto k = r.body.find("\"id\":\"");
  ASSERT_NE(k, std::string::npos);
  // Skips the six characters of "id":" and takes a fixed 36 as the id, which then names the host
  // the files are read back from.
  const std::string id = r.body.substr(k + 6, 36);
  auto host = svc().client(id + "." + svc().baseDomain());
  EXPECT_TRUE(host.get("/data.bin").body == content);
  EXPECT_EQ(host.get("/crlf.bin").body, "\r\n");
  auto empty = host.get("/empty.bin");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
  // The recorded size must match as well as the served bytes; the content includes a NUL, so a
  // length taken from a C string would come out short.
  EXPECT_EQ(svc().sql().value("SELECT size FROM files WHERE artifact_id = $1 AND path = 'data.bin'", {id}),
            std::to_string(content.size()));
}

// Resident memory of a process, from /proc, in bytes ("VmRSS" now, "VmHWM" its peak).
std::int64_t memoryOf(int pid, const std::string& field) {
  // The kernel writes such lines as "VmRSS:   2048 kB"; stoll skips the blanks and stops at the
  // unit, and the factor 1024 makes 2097152 of it. If the process is gone or the field is missing,
  // the result is -1.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field + ":")) return std::stoll(line.substr(field.size() + 1)) * 1024;
  return -1;
}

TEST_F(HostileForms, AnEndlessPartHeaderIsCutOffEarly) {
  // 256 MiB announced, one header line that never ends: the server answers
  // once its header limit is passed, without holding what it was sent.
  const std::int64_t before = memoryOf(svc().pid(), "VmRSS");
  // Rules out the -1 of a failed reading, which would make the growth check below meaningless.
  ASSERT_GT(before, 0);
  e2e::RawConnection raw(svc().port());
  const std::int64_t announced = 256ll << 20;
  ASSERT_TRUE(raw.send("POST /api/artifacts HTTP/1.1\r\nHost: " + svc().baseDomain() + "\r\n" + cookieHeader() +
                       "Content-Type: multipart/form-data; boundary=" + kBoundary + "\r\nContent-Length: " +
                       std::to_string(announced) + "\r\n\r\n--" + kBoundary + "\r\nX-Endless: "));
  // Written by the sender and read by this thread. It counts what the socket accepted, which
  // includes bytes still in kernel buffers that the server never read.
  std::atomic<std::int64_t> sent = 0;
  std::thread sender([&] {
    const std::string chunk(64 * 1024, 'h');
    while (sent < announced - 1024 && raw.send(chunk)) sent += static_cast<std::int64_t>(chunk.size());
  });
  auto r = raw.readResponse(20s);
  // Taken as soon as the answer is in and before the upload is stopped, while anything the server
  // had piled up would still show.
  const std::int64_t during = memoryOf(svc().pid(), "VmRSS");
  // Has to precede the join: with the writing side shut, a sender still in its loop gets a failed
  // send and finishes.
  raw.shutdownWrite();
  sender.join();
  ASSERT_TRUE(r.has_value()) << "no answer";
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(errorOf(*r), "invalid multipart form: multipart: part header too large");
  // A quarter of the announced size is 64 MiB, which leaves ample room for socket buffers and for
  // chunks sent while the answer was on its way.
  EXPECT_LT(sent.load(), announced / 4) << "the server read far past its header limit";
  EXPECT_LT(during - before, 64ll << 20) << "resident memory grew by " << (during - before) << " bytes";
  EXPECT_EQ(artifacts(), "0");
}

}  // namespace
