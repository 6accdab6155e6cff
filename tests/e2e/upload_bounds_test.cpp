// The bounds an upload is held to before and while its body is read: a
// declared length that cannot fit the quota is answered unread, a chunked
// body is stopped once its files pass what is left, one user runs at most
// four uploads at a time on all instances together, and artifacts and their
// files are counted.
#include <signal.h>

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using e2e::Client;
using e2e::HttpResponse;
using e2e::RawConnection;
using e2e::Service;
using e2e::ServiceOptions;

constexpr std::int64_t kQuota = 100000;  // "97.7 KB"
constexpr int kMaxFiles = 3;
constexpr int kMaxArtifacts = 2;
const std::string kBoundary = "bounds-5b1f0c";
const std::string kFormType = "multipart/form-data; boundary=" + kBoundary;

std::string errorBody(const std::string& message) { return json::serialize(json::object{{"error", message}}) + "\n"; }

std::string part(const std::string& path, const std::string& content) {
  return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"" + path + "\"\r\n\r\n" +
         content + "\r\n";
}
std::string closing() { return "--" + kBoundary + "--\r\n"; }
std::string form(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string b;
  for (const auto& [path, content] : files) b += part(path, content);
  return b + closing();
}

std::string chunk(const std::string& bytes) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  return size + bytes + "\r\n";
}

json::value parse(const HttpResponse& r) {
  try {
    return json::parse(r.body);
  } catch (const std::exception&) {
    ADD_FAILURE() << "not JSON: " << r.body;
    return json::value();
  }
}

std::string idOf(const HttpResponse& r) {
  json::value v = parse(r);
  const auto* a = v.is_object() ? v.as_object().if_contains("artifact") : nullptr;
  return a && a->is_object() ? std::string(a->as_object().at("id").as_string()) : "";
}

std::int64_t fileCount(const HttpResponse& r) {
  json::value v = parse(r);
  const auto* a = v.is_object() ? v.as_object().if_contains("artifact") : nullptr;
  return a && a->is_object() ? a->as_object().at("file_count").as_int64() : -1;
}

ServiceOptions boundedOptions() {
  ServiceOptions o;
  o.env["USER_QUOTA_BYTES"] = std::to_string(kQuota);
  o.env["MAX_FILE_BYTES"] = std::to_string(4 * kQuota);  // the quota is the bound that counts here
  o.env["MAX_FILES_PER_ARTIFACT"] = std::to_string(kMaxFiles);
  o.env["MAX_ARTIFACTS_PER_USER"] = std::to_string(kMaxArtifacts);
  return o;
}

class UploadBounds : public e2e::ServiceSuite<UploadBounds> {
 public:
  static ServiceOptions options() { return boundedOptions(); }

 protected:
  void TearDown() override {
    if (svc_) {
      EXPECT_TRUE(nothingStaged(svc())) << "the staging folder keeps files";
    }
  }

  // A new user signed in on `c`; its session cookie.
  static std::string signIn(Client& c) {
    static std::atomic<int> n{0};
    return svc().signIn(c, "bounds" + std::to_string(++n)).token;
  }

 public:
  static std::size_t stagedCount(Service& s) { return e2e::stagedFiles(s.dataDir()).size(); }
  // Staged files go when their request ends, which may be a moment after
  // the client gave up on it.
  static bool nothingStaged(Service& s) { return stagedBecomes(s, 0); }
  static bool stagedBecomes(Service& s, std::size_t n, e2e::Millis patience = 10s) {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (stagedCount(s) != n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
};

// The head of an upload request, signed in with `token`.
std::string uploadHead(const std::string& target, const std::string& token, const std::string& contentType,
                       std::optional<std::uint64_t> length) {
  std::string h = "POST " + target + " HTTP/1.1\r\nHost: quorvel.test\r\nCookie: quorvel_session=" + token +
                  "\r\nContent-Type: " + contentType + "\r\n";
  h += length ? "Content-Length: " + std::to_string(*length) + "\r\n" : "Transfer-Encoding: chunked\r\n";
  return h + "\r\n";
}

// ----------------------------------------------------------- declared lengths

TEST_F(UploadBounds, DeclaredLengthThatCannotFitIsAnsweredUnread) {
  Client c = svc().client();
  const std::string token = signIn(c);
  // 70000 bytes used, all in one artifact: a new artifact may bring 30000,
  // an addition to that one 100000 (its own bytes may all be replaced).
  auto stored = c.post("/api/artifacts", form({{"kept", std::string(40000, 'k')}, {"other", std::string(30000, 'o')}}),
                       {{"Content-Type", kFormType}});
  ASSERT_EQ(stored.status, 201) << stored.body;
  const std::string add = "/api/artifacts/" + idOf(stored) + "/files";

  struct Case {
    const char* what;
    std::string target, type;
    std::uint64_t length;
    bool refused;
  };
  const Case cases[] = {
      {"a new artifact at what is left", "/api/artifacts?path=a", "text/plain", 30000, false},
      {"a new artifact one byte over", "/api/artifacts?path=a", "text/plain", 30001, true},
      {"an addition at what is left plus the artifact", add + "?path=a", "text/plain", 100000, false},
      {"an addition one byte over", add + "?path=a", "text/plain", 100001, true},
      {"a form far beyond any framing", "/api/artifacts", kFormType, 1ull << 40, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_TRUE(nothingStaged(svc()));
    RawConnection raw(svc().port());
    ASSERT_TRUE(raw.send(uploadHead(k.target, token, k.type, k.length)));
    if (!k.refused) {
      // Waiting for the body.
      EXPECT_EQ(raw.readFor(500ms), "");
      continue;
    }
    auto r = raw.readResponse(5s);
    ASSERT_TRUE(r.has_value()) << "no answer without the body";
    EXPECT_EQ(r->status, 413);
    EXPECT_TRUE(r->body.starts_with("{\"error\":\"storage quota exceeded: ")) << r->body;
    EXPECT_TRUE(raw.waitClosed(5s));
    EXPECT_EQ(stagedCount(svc()), 0u);
  }
  EXPECT_TRUE(nothingStaged(svc()));
  // The refusal names the least usage the upload would bring.
  auto r = c.post("/api/artifacts?path=a", std::string(30001, 'x'), {{"Content-Type", "text/plain"}});
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, errorBody("storage quota exceeded: 97.7 KB of 97.7 KB used"));

  // A form whose file takes all that is left declares more for its framing,
  // and is read and stored.
  auto fits = c.post("/api/artifacts", form({{"all.bin", std::string(30000, 'f')}}), {{"Content-Type", kFormType}});
  EXPECT_EQ(fits.status, 201) << fits.body;
}

// ----------------------------------------------------------- chunked bodies

TEST_F(UploadBounds, ChunkedBodyIsStoppedOnceItsFilesPassTheBound) {
  struct Case {
    const char* what;
    std::string type, opening;
  };
  const Case cases[] = {
      {"raw", "text/plain", ""},
      {"form", kFormType,
       "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"big\"\r\n\r\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Client c = svc().client();
    const std::string token = signIn(c);
    RawConnection raw(svc().port());
    ASSERT_TRUE(raw.send(uploadHead("/api/artifacts?path=big", token, k.type, std::nullopt)));
    if (!k.opening.empty()) {
      ASSERT_TRUE(raw.send(chunk(k.opening)));
    }
    // Twice what the quota allows, and the body never ends.
    for (int i = 0; i < 8; ++i) raw.send(chunk(std::string(kQuota / 4, 'c')));
    auto r = raw.readResponse(5s);
    ASSERT_TRUE(r.has_value()) << "no answer while the body goes on";
    EXPECT_EQ(r->status, 413);
    EXPECT_TRUE(r->body.starts_with("{\"error\":\"storage quota exceeded: ")) << r->body;
    EXPECT_TRUE(raw.waitClosed(5s));
    EXPECT_TRUE(nothingStaged(svc()));
    EXPECT_EQ(c.get("/api/quota").body, "{\"limit_bytes\":100000,\"remaining_bytes\":100000,\"used_bytes\":0}\n");
  }
}

// ----------------------------------------------------------- uploads at a time

// Holds an upload open: the head and part of the body are sent, the rest waits.
struct SlowUpload {
  SlowUpload(int port, const std::string& token, const std::string& target = "/api/artifacts?path=slow")
      : raw(std::make_unique<RawConnection>(port)) {
    raw->send(uploadHead(target, token, "text/plain", 10) + "12345");
  }
  std::optional<HttpResponse> finish() {
    raw->send("67890");
    return raw->readResponse(10s);
  }
  std::unique_ptr<RawConnection> raw;
};

ServiceOptions secondInstance(Service& first) {
  ServiceOptions o = boundedOptions();
  o.databaseURL = first.databaseURL();
  o.env["DATA_DIR"] = first.dataDir();
  return o;
}

TEST_F(UploadBounds, AtMostFourUploadsOfOneUserOnAllInstances) {
  Service other(secondInstance(svc()));
  Client c = svc().client();
  const std::string token = signIn(c);
  Client elsewhere = other.client();
  elsewhere.setCookie("quorvel_session", token);
  // Additions to one artifact, so that no count limit comes into play.
  auto made = c.post("/api/artifacts?path=x", "x", {{"Content-Type", "text/plain"}});
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string add = "/api/artifacts/" + idOf(made) + "/files?path=";
  auto quick = [&](Client& on) { return on.post(add + "x", "x", {{"Content-Type", "text/plain"}}); };

  std::vector<SlowUpload> held;
  for (int port : {svc().port(), svc().port(), other.port(), other.port()}) held.emplace_back(port, token, add + "slow");
  // A staged file appears once its upload holds a slot and reads its body.
  ASSERT_TRUE(stagedBecomes(svc(), 4));

  for (Client* on : {&c, &elsewhere}) {
    auto r = quick(*on);
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.body, errorBody("too many uploads in progress"));
  }
  // Another user is not held up.
  Client stranger = svc().client();
  signIn(stranger);
  EXPECT_EQ(stranger.post("/api/artifacts?path=x", "x", {{"Content-Type", "text/plain"}}).status, 201);

  // One that finishes frees its slot before it answers.
  auto done = held[0].finish();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->status, 200) << done->body;
  auto next = quick(elsewhere);
  EXPECT_EQ(next.status, 200) << next.body;
  // One whose client goes away frees it too: two more can start, a third cannot.
  held[1].raw.reset();
  ASSERT_TRUE(stagedBecomes(svc(), 2));
  SlowUpload again(svc().port(), token, add + "slow"), andAgain(other.port(), token, add + "slow");
  ASSERT_TRUE(stagedBecomes(svc(), 4));
  EXPECT_EQ(quick(c).status, 429);
}

// A killed instance's slots are free at once: its locks went with its connection.
TEST_F(UploadBounds, AKilledInstanceLeavesNoSlotsHeld) {
  auto other = std::make_unique<Service>(secondInstance(svc()));
  Client c = svc().client();
  const std::string token = signIn(c);
  {
    std::vector<SlowUpload> held;
    for (int i = 0; i < 4; ++i) held.emplace_back(other->port(), token);
    ASSERT_TRUE(stagedBecomes(svc(), 4));
    EXPECT_EQ(c.post("/api/artifacts?path=x", "x", {{"Content-Type", "text/plain"}}).status, 429);
    ::kill(other->pid(), SIGKILL);
    other->waitExit(10s);
  }
  // A killed process leaves its staged files behind (not this test's concern).
  std::error_code ec;
  for (const auto& f : e2e::stagedFiles(svc().dataDir())) fs::remove(fs::path(svc().dataDir()) / "tmp" / f, ec);
  // The database notices the closed connection within moments.
  bool passed = false;
  for (int i = 0; i < 50 && !passed; ++i) {
    passed = c.post("/api/artifacts?path=x", "x", {{"Content-Type", "text/plain"}}).status == 201;
    if (!passed) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(passed);
}

// ----------------------------------------------------------- counts

TEST_F(UploadBounds, FilesPerArtifactAndArtifactsPerUser) {
  Client c = svc().client();
  signIn(c);
  const std::string tooManyFiles = errorBody("too many files in this artifact (limit 3)");
  auto post = [&](const std::string& target, const std::vector<std::pair<std::string, std::string>>& files) {
    return c.post(target, form(files), {{"Content-Type", kFormType}});
  };

  // Four files are refused while the form is read; a path named twice counts once.
  auto four = post("/api/artifacts", {{"a", ""}, {"b", ""}, {"c", ""}, {"d", ""}});
  EXPECT_EQ(four.status, 413);
  EXPECT_EQ(four.body, tooManyFiles);
  EXPECT_TRUE(nothingStaged(svc()));
  auto three = post("/api/artifacts", {{"a", ""}, {"b", ""}, {"a", "again"}});
  ASSERT_EQ(three.status, 201) << three.body;
  EXPECT_EQ(fileCount(three), 2);

  // Adding counts the artifact's files after the upload: replacing adds nothing.
  const std::string add = "/api/artifacts/" + idOf(three) + "/files";
  auto toThree = post(add, {{"b", "new"}, {"c", ""}});
  ASSERT_EQ(toThree.status, 200) << toThree.body;
  EXPECT_EQ(fileCount(toThree), 3);
  auto replaced = post(add, {{"a", "x"}, {"b", "y"}, {"c", "z"}});
  EXPECT_EQ(replaced.status, 200) << replaced.body;
  auto fourth = c.post(add + "?path=d", "", {{"Content-Type", "text/plain"}});
  EXPECT_EQ(fourth.status, 413);
  EXPECT_EQ(fourth.body, tooManyFiles);
  EXPECT_TRUE(nothingStaged(svc()));

  // A second artifact, then none: refused before the body is read.
  ASSERT_EQ(c.post("/api/artifacts?path=x", "", {{"Content-Type", "text/plain"}}).status, 201);
  const std::string tooManyArtifacts = errorBody("too many artifacts (limit 2)");
  auto third = c.post("/api/artifacts?path=y", "", {{"Content-Type", "text/plain"}});
  EXPECT_EQ(third.status, 413);
  EXPECT_EQ(third.body, tooManyArtifacts);
  // Adding files is not creating an artifact.
  EXPECT_EQ(c.post(add + "?path=a", "1", {{"Content-Type", "text/plain"}}).status, 200);
  ASSERT_EQ(c.del("/api/artifacts/" + idOf(three)).status, 200);
  EXPECT_EQ(c.post("/api/artifacts?path=y", "", {{"Content-Type", "text/plain"}}).status, 201);
}

// Two creations that each pass the count read before their bodies: the one
// that stores second is refused under the owner's lock.
TEST_F(UploadBounds, ConcurrentCreationsStayWithinTheArtifactLimit) {
  Client c = svc().client();
  const std::string token = signIn(c);
  ASSERT_EQ(c.post("/api/artifacts?path=x", "", {{"Content-Type", "text/plain"}}).status, 201);
  SlowUpload first(svc().port(), token), second(svc().port(), token);
  ASSERT_TRUE(stagedBecomes(svc(), 2));
  auto a = first.finish();
  auto b = second.finish();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(std::min(a->status, b->status), 201);
  EXPECT_EQ(std::max(a->status, b->status), 413);
  EXPECT_EQ(svc().sql().value("SELECT count(*) FROM artifacts a JOIN sessions s ON s.user_id = a.owner_id "
                              "WHERE s.token = $1",
                              {token}),
            "2");
}

// ----------------------------------------------------------- paths named again

// A form that names a path twice stores the later file: the earlier one's
// bytes stop counting once it is replaced, so only the stored set must fit.
TEST_F(UploadBounds, APathNamedAgainCountsOnce) {
  const std::string first(60000, 'a'), second(60000, 'b');  // together past the quota, each within it
  for (const char* target : {"/api/artifacts", "/api/deploy?name=twice"}) {
    SCOPED_TRACE(target);
    Client c = svc().client();
    signIn(c);
    auto r = c.post(target, form({{"one.bin", first}, {"small", "s"}, {"one.bin", second}}),
                    {{"Content-Type", kFormType}});
    ASSERT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(fileCount(r), 2);
    EXPECT_EQ(svc().client(idOf(r) + "." + svc().baseDomain()).get("/one.bin").body, second);
    EXPECT_EQ(c.get("/api/quota").body,
              "{\"limit_bytes\":100000,\"remaining_bytes\":39999,\"used_bytes\":60001}\n");
    // What is stored still has to fit: a third copy does not make room for a larger file.
    auto over = c.post("/api/artifacts", form({{"x", "1"}, {"x", std::string(40000, 'x')}}),
                       {{"Content-Type", kFormType}});
    EXPECT_EQ(over.status, 413) << over.body;
  }
}

// ----------------------------------------------------------- archive deploys

// An archive body may hold what the deploy can store (the quota left, plus
// the artifact's current size) and a fixed allowance for its framing; a
// longer declared length is answered before "100 Continue", with nothing
// spooled.
TEST_F(UploadBounds, ArchiveDeployLongerThanItsRoomIsAnsweredUnread) {
  constexpr std::uint64_t kArchiveFraming = 64ull << 20;
  Client c = svc().client();
  const std::string token = signIn(c);
  // 70000 bytes used, in one artifact: a new one may bring 30000, a deploy to it 100000.
  auto stored = c.post("/api/artifacts", form({{"kept", std::string(70000, 'k')}}), {{"Content-Type", kFormType}});
  ASSERT_EQ(stored.status, 201) << stored.body;
  const std::string redeploy = "/api/artifacts/" + idOf(stored) + "/deploy";

  struct Case {
    const char* what;
    std::string target, type;
    std::uint64_t length;
    std::string refusal;  // "" when the body is asked for
  };
  const Case cases[] = {
      {"a new zip at its bound", "/api/deploy?name=z", "application/zip", 30000 + kArchiveFraming, ""},
      {"a new zip one byte over", "/api/deploy?name=z", "application/zip", 30000 + kArchiveFraming + 1,
       "storage quota exceeded: 97.7 KB of 97.7 KB used"},
      {"a new tar far over", "/api/deploy?name=t", "application/x-tar", 1ull << 40,
       "storage quota exceeded: 1023.9 GB of 97.7 KB used"},
      {"a zip deploy to the artifact at its bound", redeploy, "application/zip", 100000 + kArchiveFraming, ""},
      {"a tar.gz deploy to the artifact one byte over", redeploy, "application/gzip", 100000 + kArchiveFraming + 1,
       "storage quota exceeded: 97.7 KB of 97.7 KB used"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_TRUE(nothingStaged(svc()));
    RawConnection raw(svc().port());
    std::string head = uploadHead(k.target, token, k.type, k.length);
    head.insert(head.size() - 2, "Expect: 100-continue\r\n");
    ASSERT_TRUE(raw.send(head));
    if (k.refusal.empty()) {
      EXPECT_EQ(raw.readUntil("\r\n\r\n", 5s), "HTTP/1.1 100 Continue\r\n\r\n");
      continue;
    }
    auto r = raw.readResponse(5s);
    ASSERT_TRUE(r.has_value()) << "no answer without the body";
    EXPECT_EQ(r->interim, std::vector<int>{});
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->body, errorBody(k.refusal));
    EXPECT_TRUE(raw.waitClosed(5s));
    EXPECT_EQ(stagedCount(svc()), 0u);
  }
}

// ----------------------------------------------------------- counts under the lock

// Deploys that each create an artifact and pass the count read before their
// bodies wait for the owner's lock; under it, the count refuses all but one.
TEST_F(UploadBounds, ConcurrentNewArtifactDeploysStayWithinTheArtifactLimit) {
  Client c = svc().client();
  static std::atomic<int> n{0};
  const e2e::TestUser owner = svc().signIn(c, "deploys" + std::to_string(++n));
  ASSERT_EQ(c.post("/api/artifacts?path=x", "", {{"Content-Type", "text/plain"}}).status, 201);
  const std::string count = "SELECT count(*) FROM artifacts WHERE owner_id = $1";

  e2e::Sql lock(svc().databaseURL());
  lock.exec("BEGIN");
  lock.exec("SELECT id FROM users WHERE id = $1 FOR NO KEY UPDATE", {std::to_string(owner.id)});
  constexpr int kDeploys = 3;  // within the four uploads one user may run at a time
  std::vector<HttpResponse> answers(kDeploys);
  std::vector<std::thread> deploys;
  for (int i = 0; i < kDeploys; ++i) {
    deploys.emplace_back([&, i] {
      Client mine = svc().client();
      mine.setCookie("quorvel_session", owner.token);
      answers[i] = mine.post("/api/deploy?name=d" + std::to_string(i), form({{"index.html", "hi"}}),
                             {{"Content-Type", kFormType}});
    });
  }
  // Each has read its body and waits for the lock.
  const auto waiting = [&] {
    return svc().sql().value("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                             "AND wait_event_type = 'Lock'");
  };
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (waiting() != std::to_string(kDeploys) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(waiting(), std::to_string(kDeploys));
  lock.exec("ROLLBACK");
  for (auto& t : deploys) t.join();

  std::vector<int> statuses;
  for (const auto& a : answers) {
    statuses.push_back(a.status);
    if (a.status != 201) {
      EXPECT_EQ(a.body, errorBody("too many artifacts (limit 2)"));
    }
  }
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{201, 413, 413}));
  EXPECT_EQ(svc().sql().value(count, {std::to_string(owner.id)}), "2");
}

}  // namespace
