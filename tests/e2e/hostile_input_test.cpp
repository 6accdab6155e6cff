// Hostile pages and hostile input against the running service: the frame
// and referrer protection of the application host, bytes that no stored
// path or text can hold, Range headers built to amplify, and redirects that
// a backslash would turn into links to another site.
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "harness.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using e2e::HeaderList;
using e2e::HttpResponse;

// Must not occur in any part's content, because form() inserts content without checking it for the
// delimiter.
const std::string kBoundary = "----hostile-input-5c1d";

struct Part {
  std::string name;
  std::string filename;  // empty: a text field
  std::string content;
};

// Builds a multipart body by plain concatenation, with nothing quoted or escaped, so a name
// holding 0xFF or a NUL goes out exactly as given. For the same reason a name with a quote or a
// line break would garble its part's header.
std::string form(const std::vector<Part>& parts) {
  std::string b;
  for (const auto& p : parts) {
    b += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.filename.empty()) b += "; filename=\"" + p.filename + "\"";
    // The CR LF after the content belongs to the delimiter that follows, so a part with content
    // "x" arrives as one byte.
    b += "\r\n\r\n" + p.content + "\r\n";
  }
  return b + "--" + kBoundary + "--\r\n";
}

// Has to stay below kBoundary: namespace-scope strings of one file are initialised in order of
// definition. The header names the bare boundary; the two dashes in front of it in the body are
// added by form().
const HeaderList kFormType = {{"Content-Type", "multipart/form-data; boundary=" + kBoundary}};

// The whole expected answer, compared byte for byte: compact JSON and a closing line feed, e.g.
// {"error":"signup link not found"} and then "\n".
std::string errorBody(const std::string& message) { return json::serialize(json::object{{"error", message}}) + "\n"; }

// Reads a string from the "artifact" object of an answer. A body that is not JSON or lacks the key
// is recorded as a failure and gives "", so the test goes on and its later requests may fail as a
// consequence.
std::string member(const HttpResponse& r, std::string_view key) {
  try {
    const json::value v = json::parse(r.body);
    return std::string(v.at("artifact").at(key).as_string());
  } catch (const std::exception&) {
    ADD_FAILURE() << "no artifact " << key << " in " << r.body;
    return {};
  }
}

class HostileInput : public e2e::ServiceSuite<HostileInput> {
 protected:
  void SetUp() override {
    ServiceSuite::SetUp();
    // A skip or a failed ASSERT in the base SetUp only returns from that function. Without this
    // check, svc() below would dereference a null pointer when no cluster is configured.
    if (IsSkipped() || HasFatalFailure()) return;
    // The tests of the suite share one service and its database, so each needs a user name of its
    // own: "hostile1", "hostile2" and so on. The new user owns nothing yet, which keeps rows of
    // other tests out of the counts below.
    static std::atomic<int> n{0};
    user_ = svc().signIn(client_, "hostile" + std::to_string(++n), /*admin=*/true);
  }

  // What the staging folders hold.
  static std::vector<std::string> staged() { return e2e::stagedFiles(svc().dataDir()); }
  // Binds the test user's id as $1, so each query passed in must use exactly that one parameter.
  // The number comes back as text and is compared as text; count(*) yields a row even when nothing
  // matches, so value() has something to return.
  std::string count(const std::string& sql) { return svc().sql().value(sql, {std::to_string(user_.id)}).value(); }
  std::string artifacts() { return count("SELECT count(*) FROM artifacts WHERE owner_id = $1"); }
  std::string files() {
    return count("SELECT count(*) FROM files f JOIN artifacts a ON a.id = f.artifact_id WHERE a.owner_id = $1");
  }
  // The path goes into the query string as it is, so callers pass only characters that need no
  // percent-encoding. The status check is not fatal: after a refused upload the id is "".
  std::string newArtifact(const std::string& path, const std::string& content) {
    auto r = client_.post("/api/artifacts?path=" + path, content);
    EXPECT_EQ(r.status, 201) << r.body;
    return member(r, "id");
  }

  // No service when the cluster is unknown: the test is then skipped in SetUp.
  e2e::Client client_ = svc_ ? svc().client() : e2e::Client(0, "");
  e2e::TestUser user_;
};

// ----------------------------------------------------------- frame protection

TEST_F(HostileInput, EveryApplicationAnswerCarriesFrameProtectionAndNoStore) {
  const std::string id = newArtifact("index.html", "<p>hi</p>");
  const std::string base = svc().baseDomain(), artifactHost = id + "." + base;
  // Has a cookie store of its own, so the session that SetUp put on client_ is not sent with the
  // signed-out requests.
  auto anon = svc().client();
  struct Case {
    const char* name;
    bool signedIn;
    std::string method, target;
    HeaderList headers;
    std::string body;
    int status;
    // Last and defaulted, so only the rows for another host name have to give it; empty keeps the
    // client's own host.
    std::string host = "";
  };
  // Answers that must carry all four headers, errors and redirects included. The signed-in rows
  // share one session: the cross-site POST to /api/logout is expected to be refused, and if it
  // were carried out, the signed-in rows after it would fail too.
  const std::vector<Case> app = {
      {"dashboard", true, "GET", "/", {}, "", 200},
      {"dashboard, HEAD", true, "HEAD", "/", {}, "", 200},
      {"artifact page", true, "GET", "/artifacts/" + id, {}, "", 200},
      {"admin page", true, "GET", "/admin", {}, "", 200},
      {"missing artifact page", true, "GET", "/artifacts/nothing", {}, "", 404},
      {"sign-in page", false, "GET", "/login", {}, "", 200},
      {"signup page", false, "GET", "/signup?code=" + std::string(64, 'a'), {}, "", 200},
      {"dashboard signed out: redirect", false, "GET", "/", {}, "", 303},
      {"API answer", true, "GET", "/api/me", {}, "", 200},
      {"API detail", true, "GET", "/api/artifacts/" + id, {}, "", 200},
      {"API without a session", false, "GET", "/api/me", {}, "", 401},
      {"API login refused", false, "POST", "/api/login", {}, R"({"username":"x","password":"y"})", 401},
      {"API bad JSON", false, "POST", "/api/login", {}, "", 400},
      {"cross-origin write refused", true, "POST", "/api/logout", {{"Sec-Fetch-Site", "cross-site"}}, "", 403},
      {"catch-all", false, "GET", "/nothing", {}, "", 404},
      {"health check, wrong method", false, "POST", "/healthz", {}, "", 404},
      {"path-cleaning redirect", true, "GET", "//api/me", {}, "", 301},
      {"path-cleaning redirect to a static file", false, "GET", "/static/./app.js", {}, "", 301},
      {"subtree redirect", false, "GET", "/static", {}, "", 301},
      {"www host", false, "GET", "/login", {}, "", 200, "www." + base},
      {"address as host", false, "GET", "/login", {}, "", 200, "127.0.0.1"},
  };
  // Answers that must carry none of the four: static files, the health check and everything under
  // an artifact's host, even with the application's session cookie or an API path.
  const std::vector<Case> plain = {
      {"static file", false, "GET", "/static/app.js", {}, "", 200},
      {"static file, HEAD", false, "HEAD", "/static/style.css", {}, "", 200},
      {"static file, signed in", true, "GET", "/static/style.css", {}, "", 200},
      {"static range", false, "GET", "/static/app.js", {{"Range", "bytes=0-0"}}, "", 206},
      {"static folder", false, "GET", "/static/", {}, "", 200},
      {"static file missing", false, "GET", "/static/nothing.js", {}, "", 404},
      {"health check", false, "GET", "/healthz", {}, "", 200},
      {"health check, HEAD", false, "HEAD", "/healthz", {}, "", 200},
      {"artifact host", false, "GET", "/", {}, "", 200, artifactHost},
      {"artifact host, signed in", true, "GET", "/index.html", {}, "", 200, artifactHost},
      {"artifact host, missing file", false, "GET", "/nothing", {}, "", 404, artifactHost},
      {"artifact host, an API path", true, "GET", "/api/me", {}, "", 404, artifactHost},
      {"label that is no artifact", false, "GET", "/login", {}, "", 404, "login." + base},
  };
  const std::pair<const char*, const char*> protection[] = {
      {"X-Frame-Options", "DENY"},
      {"Content-Security-Policy", "frame-ancestors 'none'"},
      {"Referrer-Policy", "same-origin"},
      {"Cache-Control", "no-store"},
  };
  // Uses EXPECT because a fatal assertion can't be used in a function that returns a value. The
  // caller's SCOPED_TRACE names the row that failed.
  auto send = [&](const Case& c) {
    HeaderList headers = c.headers;
    if (!c.host.empty()) headers.emplace_back("Host", c.host);
    auto& who = c.signedIn ? client_ : anon;
    auto r = who.request(c.method, c.target, headers, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    return r;
  };
  for (const auto& c : app) {
    SCOPED_TRACE(c.name);
    auto r = send(c);
    for (auto [name, value] : protection) {
      // Comparing the full list of values also catches a header sent twice, which header() would
      // hide by returning just the first.
      EXPECT_EQ(r.all(name), std::vector<std::string>{value}) << name;
    }
  }
  for (const auto& c : plain) {
    SCOPED_TRACE(c.name);
    auto r = send(c);
    for (auto [name, value] : protection) EXPECT_FALSE(r.has(name)) << name;
  }
}

// ----------------------------------------------------------- paths and texts

TEST_F(HostileInput, BytesNoStoredPathCanHoldAre400AndStageNothing) {
  // Also the target of the "keep.txt%00" deletion below: if the path were cut at the NUL, this
  // file would be removed and the file count would change.
  const std::string id = newArtifact("keep.txt", "kept");
  const std::string add = "/api/artifacts/" + id + "/files";
  const std::string el255(255, 'e'), el256(256, 'e');
  // The explicit length is needed: built from the literal alone, the string would end at the NUL
  // and be just "a".
  const std::string nul("a\0b", 3);
  const std::string utf8 = "invalid path: not valid UTF-8", hasNul = "invalid path: contains a NUL byte",
                    tooLong = "invalid path: an element is longer than 255 bytes";
  struct Case {
    const char* name;
    std::string method, target;
    HeaderList headers;
    std::string body;
    std::string error;
  };
  // Different ways to be invalid UTF-8: FF occurs in no sequence, C0 AE is an overlong ".", ED A0
  // 80 encodes a surrogate, and C3 or E9 before "." lacks its continuation bytes. The form rows
  // put bad bytes in the field name or in the file name of a "files" part, as either can supply
  // the path.
  const Case cases[] = {
      {"raw, path not UTF-8", "POST", "/api/artifacts?path=%FF.txt", {}, "x", utf8},
      {"raw, path an overlong \"..\"", "POST", "/api/artifacts?path=%C0%AE%C0%AE/x", {}, "x", utf8},
      {"raw, path with a NUL", "POST", "/api/artifacts?path=a%00b", {}, "x", hasNul},
      {"raw, X-File-Path not UTF-8", "POST", "/api/artifacts", {{"X-File-Path", "caf\xe9.txt"}}, "x", utf8},
      {"raw, element of 256 bytes", "POST", "/api/artifacts?path=" + el256, {}, "x", tooLong},
      {"raw, inner element of 256 bytes", "POST", "/api/artifacts", {{"X-File-Path", "d/" + el256 + "/f"}}, "x", tooLong},
      {"raw, adding files", "POST", add + "?path=%ED%A0%80", {}, "x", utf8},
      {"form, field name not UTF-8", "POST", "/api/artifacts", kFormType, form({{"\xff.txt", "a", "x"}}), utf8},
      {"form, file name not UTF-8", "POST", "/api/artifacts", kFormType, form({{"files", "\xff.txt", "x"}}), utf8},
      {"form, field name with a NUL", "POST", "/api/artifacts", kFormType, form({{nul, "a", "x"}}), hasNul},
      {"form, field name of 256 bytes", "POST", add, kFormType, form({{"d/" + el256, "a", "x"}}), tooLong},
      // The files staged before the bad one go as well.
      {"form, bad path after good files", "POST", "/api/artifacts", kFormType,
       form({{"files", "a.txt", "aaa"}, {"b.txt", "b", std::string(100000, 'b')}, {"files", "\xc3.txt", "c"}}), utf8},
      {"deleting a file, path not UTF-8", "DELETE", add + "?path=%FF", {}, "", utf8},
      {"deleting a file, path with a NUL", "DELETE", add + "?path=keep.txt%00", {}, "", hasNul},
      {"artifact name with a NUL", "POST", "/api/artifacts?name=a%00", kFormType, form({{"files", "a.txt", "x"}}),
       "invalid name: contains a NUL byte"},
  };
  // Taken after newArtifact, so the baseline includes keep.txt. It is checked again after every
  // case, which ties a stray row to the request that left it.
  const std::string artifactsBefore = artifacts(), filesBefore = files();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = client_.request(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, errorBody(c.error));
    // Read as soon as the answer is in, so the service has to clear its staging folder before it
    // replies, not some time later.
    EXPECT_EQ(staged(), std::vector<std::string>{});
    EXPECT_EQ(artifacts(), artifactsBefore);
    EXPECT_EQ(files(), filesBefore);
  }

  // Next to the limits: accepted and served.
  auto host = svc().client(id + "." + svc().baseDomain());
  // The path is 257 bytes in all and still accepted: the limit of 255 applies to each element, not
  // to the whole path.
  auto longest = client_.post(add + "?path=d/" + el255, "255");
  EXPECT_EQ(longest.status, 200) << longest.body;
  EXPECT_EQ(host.get("/d/" + el255).body, "255");
  // The header carries the raw UTF-8 bytes and the GET below names the same bytes percent-encoded,
  // so both must lead to one stored path.
  auto accents = client_.post(add, "utf-8", {{"X-File-Path", "caf\xc3\xa9/\xf0\x9f\x98\x80.txt"}});
  EXPECT_EQ(accents.status, 200) << accents.body;
  EXPECT_EQ(host.get("/caf%C3%A9/%F0%9F%98%80.txt").body, "utf-8");
  // A name that is not UTF-8 is kept with the bad bytes replaced, as JSON bodies are.
  auto named = client_.post("/api/artifacts", form({{"name", "", "n\xff!"}, {"files", "a.txt", "x"}}), kFormType);
  EXPECT_EQ(named.status, 201) << named.body;
  // EF BF BD is U+FFFD, the replacement character: the single bad byte FF becomes these three, and
  // "n" and "!" stay.
  EXPECT_EQ(member(named, "name"), "n\xef\xbf\xbd!");
  EXPECT_EQ(staged(), std::vector<std::string>{});
}

TEST_F(HostileInput, JsonTextsWithANulAre400) {
  const std::string id = newArtifact("a.txt", "a");
  const std::string p = "invalid JSON body: json: cannot unmarshal string with a NUL character into field ";
  auto anon = svc().client();
  struct Case {
    const char* name;
    // A reference, since a Client owns its connection through a unique_ptr and can't be copied;
    // the rows use the live session of client_.
    e2e::Client& who;
    std::string method, target, body, error;
  };
  const Case cases[] = {
      {"rename", client_, "PATCH", "/api/artifacts/" + id, R"({"name":"a\u0000b"})", p + "name of type string"},
      {"signup code", anon, "POST", "/api/signup", R"({"code":"\u0000","username":"newuser","password":"secret123"})",
       p + "code of type string"},
      {"login password", anon, "POST", "/api/login", R"({"username":"x","password":"secret123\u0000"})",
       p + "password of type string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.who.request(c.method, c.target, {{"Content-Type", "application/json"}}, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, errorBody(c.error));
  }
  // The refused rename changed nothing: "artifact" is the name an upload gets when it gives none,
  // as in newArtifact.
  EXPECT_EQ(svc().sql().value("SELECT name FROM artifacts WHERE id = $1", {id}), "artifact");

  // A token that can't be text names no signup link.
  for (const char* token : {"%FF", "a%00", "%C0%80"}) {
    SCOPED_TRACE(token);
    // Sent with the administrator's session, so the 404 is about the token and not about missing
    // rights.
    auto r = client_.del(std::string("/api/admin/signup-links/") + token);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, errorBody("signup link not found"));
  }
}

// ----------------------------------------------------------- ranges

// "bytes=" and `n` one-byte ranges, the first ten bytes over and over.
std::string oneByteRanges(int n) {
  std::string h = "bytes=";
  // For n = 3 this gives "bytes=0-0,1-1,2-2"; from i = 10 on it starts again at 0-0, so the ranges
  // repeat and overlap.
  for (int i = 0; i < n; ++i) h += (i ? "," : "") + std::to_string(i % 10) + "-" + std::to_string(i % 10);
  return h;
}

TEST_F(HostileInput, MoreThanAHundredRangesGetTheWholeFile) {
  // Larger than all the ranges together: they are not answered with the whole file for that.
  std::string content;
  for (int i = 0; i < 60000; ++i) content += static_cast<char>('a' + i % 26);
  const std::string id = newArtifact("f.bin", content);
  auto host = svc().client(id + "." + svc().baseDomain());

  auto hundred = host.get("/f.bin", {{"Range", oneByteRanges(100)}});
  EXPECT_EQ(hundred.status, 206);
  EXPECT_TRUE(hundred.header("Content-Type").value_or("").starts_with("multipart/byteranges; boundary="));
  std::size_t parts = 0;
  // Each part has one Content-Range line, so counting these lines counts the parts. The ++at steps
  // past the match just found; without it, find would return the same place forever.
  for (std::size_t at = 0; (at = hundred.body.find("\r\nContent-Range: bytes ", at)) != std::string::npos; ++at) ++parts;
  EXPECT_EQ(parts, 100u);

  const std::string flood = oneByteRanges(15000);
  // Makes sure the header is really huge: 6 bytes for "bytes=", 15000 ranges of 3 bytes and 14999
  // commas make 60005.
  ASSERT_GT(flood.size(), 59000u);
  for (const auto& [name, range] : std::vector<std::pair<std::string, std::string>>{
           {"101 ranges", oneByteRanges(101)}, {"15000 ranges", flood}}) {
    SCOPED_TRACE(name);
    auto r = host.get("/f.bin", {{"Range", range}});
    EXPECT_EQ(r.status, 200);
    // Compared inside EXPECT_TRUE so that a mismatch prints the size rather than two texts of
    // 60000 bytes.
    EXPECT_TRUE(r.body == content) << r.body.size() << " bytes";
    EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
    EXPECT_FALSE(r.has("Content-Range"));
  }
  // The built-in files go through the same responder.
  auto script = svc().client().get("/static/app.js", {{"Range", oneByteRanges(101)}});
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.header("Content-Type"), "text/javascript; charset=utf-8");
}

// ----------------------------------------------------------- redirects

TEST_F(HostileInput, BackslashesInRedirectsAreEscaped) {
  struct Case {
    std::string target, location;
  };
  // Browsers read a backslash in a URL path as a slash, so a Location of "/\evil.example" would
  // lead to another host. In the last row "..\x" is an ordinary element, not "..", and the ".."
  // after it removes it, which leaves "/static/\evil.example". The backslash in the query of the
  // second row stays as it is, since only the path is escaped.
  const Case cases[] = {
      {"/./\\evil.example", "/%5Cevil.example"},
      {"//\\evil.example/x?next=\\y", "/%5Cevil.example/x?next=\\y"},
      {"/a/../\\\\evil.example", "/%5C%5Cevil.example"},
      {"/static/..\\x/../\\evil.example", "/static/%5Cevil.example"},
  };
  auto anon = svc().client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = anon.get(c.target);
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.header("Location"), c.location);
    // The HTML body repeats the target as a link, so it must hold the escaped form as well.
    EXPECT_EQ(r.body, "<a href=\"" + c.location + "\">Moved Permanently</a>.\n\n");
  }
  // The escaped target names the same path: the catch-all answers it, no further redirect.
  auto followed = anon.get("/%5Cevil.example");
  EXPECT_EQ(followed.status, 404);
  EXPECT_EQ(followed.body, "not found\n");
}

}  // namespace
