// The throttle of artifact passwords against the running service, behind a
// trusted front server (TRUSTED_PROXIES=127.0.0.1): each forwarded client is
// counted apart, as logins count them, and wrong passwords sent at once are
// checked no more often than the limit allows.
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "harness.h"

namespace {

namespace fs = std::filesystem;
using e2e::HttpResponse;
using namespace std::chrono_literals;

constexpr int kLimit = 10;
const std::string kTooMany = "429 too many password attempts, try again later\n";
const std::string kPassword = "right-one";

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(v >> shift) & 63];
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

class ArtifactPasswordThrottle : public e2e::ServiceSuite<ArtifactPasswordThrottle> {
 public:
  static e2e::ServiceOptions options() {
    e2e::ServiceOptions o;
    o.env["TRUSTED_PROXIES"] = "127.0.0.1";
    return o;
  }

 protected:
  static void SetUpTestSuite() {
    ServiceSuite::SetUpTestSuite();
    if (!svc_) return;
    api_ = new e2e::Client(svc_->client());
    owner_ = svc_->signIn(*api_, "owner").id;
  }
  static void TearDownTestSuite() {
    delete api_;
    api_ = nullptr;
    ServiceSuite::TearDownTestSuite();
  }

  // An artifact whose index.html is behind kPassword: its id.
  static std::string protectedArtifact() {
    const std::string id =
        svc_->sql()
            .value("INSERT INTO artifacts(owner_id, name) VALUES ($1, 'locked') RETURNING id", {std::to_string(owner_)})
            .value();
    const fs::path p = fs::path(svc_->dataDir()) / "artifacts" / id / "index.html";
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << "in";
    svc_->sql().exec("INSERT INTO files(artifact_id, path, size) VALUES ($1, 'index.html', 2)", {id});
    auto r = api_->request("PUT", "/api/artifacts/" + id + "/settings", {{"Content-Type", "application/json"}},
                           R"({"password": ")" + kPassword + "\"}");
    EXPECT_EQ(r.status, 200) << r.body;
    return id;
  }

  static std::string request(const std::string& host, const std::string& password,
                             const std::string& forwardedFor = "") {
    std::string r = "GET / HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Basic " + base64("u:" + password) + "\r\n";
    if (!forwardedFor.empty()) r += "X-Forwarded-For: " + forwardedFor + "\r\n";
    return r + "\r\n";
  }

  // One attempt on a connection of its own from `peer`.
  static HttpResponse attempt(const std::string& host, const std::string& password,
                              const std::string& forwardedFor = "", const std::string& peer = "127.0.0.1") {
    e2e::RawConnection c(svc_->port(), peer);
    EXPECT_TRUE(c.send(request(host, password, forwardedFor)));
    auto r = c.readResponse(30s);
    if (!r) ADD_FAILURE() << "no answer";
    return r.value_or(HttpResponse{});
  }

  static std::string hostOf(const std::string& id) { return id + "." + svc_->baseDomain(); }

  static std::string failures(const std::string& id, const std::string& address) {
    return svc_->sql()
        .value("SELECT count(*) FROM artifact_password_failures WHERE artifact_id = $1 AND client_addr = $2",
               {id, address})
        .value();
  }

  static void expectThrottled(const HttpResponse& r) {
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.body, kTooMany);
    EXPECT_FALSE(r.has("Set-Cookie"));
    const int wait = std::stoi(r.header("Retry-After").value_or("0"));
    EXPECT_GE(wait, 1);
    EXPECT_LE(wait, 900);
  }

  static inline e2e::Client* api_ = nullptr;
  static inline std::int64_t owner_ = 0;
};

TEST_F(ArtifactPasswordThrottle, ForwardedClientsAreCountedApart) {
  const std::string id = protectedArtifact(), host = hostOf(id);
  const std::string guesser = "203.0.113.9", visitor = "198.51.100.4";
  for (int i = 0; i < kLimit; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(attempt(host, "wrong" + std::to_string(i), guesser).status, 401);
  }
  EXPECT_EQ(failures(id, guesser), std::to_string(kLimit));
  EXPECT_EQ(failures(id, "127.0.0.1"), "0");
  expectThrottled(attempt(host, kPassword, guesser));
  // The front server's other clients still get in, and a success is not counted.
  auto in = attempt(host, kPassword, "6.6.6.6, " + visitor);
  EXPECT_EQ(in.status, 200);
  EXPECT_EQ(in.body, "in");
  EXPECT_TRUE(in.has("Set-Cookie"));
  EXPECT_EQ(failures(id, visitor), "0");
  EXPECT_EQ(attempt(host, kPassword).status, 200);  // the front server itself

  // A peer that is not trusted is counted as itself whatever it forwards.
  EXPECT_EQ(attempt(host, "wrong", guesser, "127.0.0.2").status, 401);
  EXPECT_EQ(failures(id, "127.0.0.2"), "1");
  EXPECT_EQ(attempt(host, kPassword, guesser, "127.0.0.2").status, 200);
  EXPECT_EQ(failures(id, guesser), std::to_string(kLimit));
}

// Wrong passwords sent at once, each on a connection of its own, all before
// any answer is read: whatever the interleaving, at most the limit are
// checked, the rest are refused and not counted, so sequential attempts then
// find exactly what the burst left of the limit.
TEST_F(ArtifactPasswordThrottle, AttemptsInFlightAtOnceCountAgainstTheLimit) {
  const std::string id = protectedArtifact(), host = hostOf(id);
  const std::string client = "192.0.2.7";
  EXPECT_EQ(attempt(host, kPassword, client).status, 200);
  EXPECT_EQ(failures(id, client), "0");

  constexpr int kSent = 60;
  std::vector<std::string> requests;
  for (int i = 0; i < kSent; ++i) requests.push_back(request(host, "guess" + std::to_string(i), client));
  int checked = 0, refused = 0;
  for (const auto& r : e2e::sendAtOnce(svc_->port(), requests)) {
    ASSERT_TRUE(r) << "no answer";
    if (r->status == 401) {
      ++checked;
    } else {
      expectThrottled(*r);
      ++refused;
    }
  }
  EXPECT_LE(checked, kLimit);
  EXPECT_EQ(checked + refused, kSent);
  EXPECT_EQ(failures(id, client), std::to_string(checked));

  for (int i = checked; i < kLimit; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(attempt(host, "late-guess", client).status, 401);
  }
  expectThrottled(attempt(host, kPassword, client));
  EXPECT_EQ(failures(id, client), std::to_string(kLimit));
}

}  // namespace
