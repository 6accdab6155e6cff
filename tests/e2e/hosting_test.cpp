// Artifact hosts against the running service: which hosts are artifact hosts,
// how a URL path finds its file, and how files are sent. Artifacts are made
// by inserting their rows and writing their files straight into DATA_DIR.
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "harness.h"

namespace {

namespace fs = std::filesystem;
using e2e::HttpResponse;
using e2e::Service;

// Compares the whole body, so callers pass the message without its line end: "404 page not found"
// stands for a body of that text plus one newline. The checks are EXPECTs, so one run reports each
// part that differs.
void expectPlainError(const HttpResponse& r, int status, const std::string& message) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.body, message + "\n");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
}

// Checks a complete 200 answer. The length must equal the byte count of the expected body, and the
// missing Location shows that a folder path such as "/docs" was answered in place.
void expectFile(const HttpResponse& r, const std::string& body, const std::string& type) {
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(r.header("Content-Type"), type);
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(body.size()));
  EXPECT_FALSE(r.has("Location"));
}

const std::string kHtml = "text/html; charset=utf-8";
const std::string kText = "text/plain; charset=utf-8";
const std::string kOctets = "application/octet-stream";

// Byte i is 'A' + i % 26, so slices taken at different offsets can be told apart: offset 0 is 'A',
// offset 50 is 'Y' and offset 95 is 'R'.
std::string hundredBytes() {
  std::string s;
  for (int i = 0; i < 100; ++i) s += static_cast<char>('A' + i % 26);
  return s;
}

class Hosting : public e2e::ServiceSuite<Hosting> {
 protected:
  // Runs once for the whole suite, so every test sees the same site_ and bare_. A test that
  // rewrites or removes something should use a file name or an artifact of its own, as
  // ChangedFilesAreServedAsTheyAreNow does. The base setup comes first because everything below
  // goes through svc_, and a null svc_ ends the setup before it is used.
  static void SetUpTestSuite() {
    ServiceSuite::SetUpTestSuite();
    if (!svc_) return;
    owner_ = svc_->createUser("owner", "secret123").id;

    site_ = makeArtifact();
    write(site_, "index.html", "<h1>root</h1>");
    write(site_, "b.txt", "bee");
    write(site_, "x", "ex");
    write(site_, "docs/index.html", "<h1>docs</h1>");
    // The .keep file only brings the folder into being. Without an index.html in it, "/empty" has
    // nothing to serve and must answer 404.
    write(site_, "empty/.keep", "");
    // Makes index.html a directory here, so a lookup that checks only whether the index exists
    // would wrongly accept it.
    write(site_, "nested/index.html/inner.txt", "a folder named index.html");
    write(site_, "sub/f.txt", "in sub");
    // This path and the next two are also paths of the application. Their contents differ from the
    // application's answers, so a test can tell which side replied.
    write(site_, "api/me", "not the api");
    write(site_, "healthz", "not the health check");
    write(site_, "static/app.js", "not the built-in script");
    // The upper-case extension must still give the HTML type, while the files without an extension
    // are expected as plain octets.
    write(site_, "page.HTML", "<p>upper</p>");
    write(site_, "Makefile", "all:");
    write(site_, "hundred.bin", hundredBytes());
    // The type recorded at upload is never what the file is served as.
    svc_->sql().exec("INSERT INTO files(artifact_id, path, size, content_type) VALUES ($1, 'page.HTML', 12, 'image/png')",
                     {site_});

    // Has no index.html, so both the root and the fallback to the root index come up empty.
    bare_ = makeArtifact();
    write(bare_, "only.txt", "no index here");
  }

  // The row takes owner_ as its owner, so owner_ has to be set before the first call. The database
  // makes the id, which RETURNING hands back for use as folder name and host label.
  static std::string makeArtifact() {
    return svc_->sql()
        .value("INSERT INTO artifacts(owner_id, name) VALUES ($1, 'site') RETURNING id", {std::to_string(owner_)})
        .value();
  }
  static fs::path folder(const std::string& id) { return fs::path(svc_->dataDir()) / "artifacts" / id; }
  // Creates missing parent folders and accepts existing ones. Opening the stream truncates an
  // older file, so a rewrite leaves nothing of it behind, and the temporary stream closes at the
  // end of the statement, which puts the content in place before the next request.
  static void write(const std::string& id, const std::string& rel, const std::string& content) {
    const fs::path p = folder(id) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  static std::string host(const std::string& id) { return id + "." + svc_->baseDomain(); }
  static e2e::Client client(const std::string& id) { return svc_->client(host(id)); }

  static inline std::int64_t owner_ = 0;
  static inline std::string site_, bare_;
};

TEST_F(Hosting, HostNamesOfAnArtifact) {
  std::string upper = host(site_), mixed = host(site_);
  // Leaves upper entirely in upper case and gives mixed only the even positions, so "ab1c" would
  // become "AB1C" and "Ab1c". Digits, hyphens and dots stay as they are.
  for (std::size_t i = 0; i < upper.size(); ++i) {
    // The inner cast matters because std::toupper is undefined for negative char values.
    upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
    if (i % 2 == 0) mixed[i] = upper[i];
  }
  // Neither letter case nor port may change which artifact is found, and a colon with no port
  // after it counts as no port.
  for (const std::string& h : {host(site_), host(site_) + ":8080", upper, mixed + ":", upper + ":80"}) {
    SCOPED_TRACE("Host: " + h);
    auto c = svc_->client(h);
    expectFile(c.get("/b.txt"), "bee", kText);
    expectFile(c.get("/"), "<h1>root</h1>", kHtml);
  }
}

TEST_F(Hosting, OtherHostsReachTheApplication) {
  // One label too many and a trailing dot, with or without a port, are enough to make a name
  // something other than an artifact host. "www" goes to the application too, unlike the other
  // labels tried in LabelsThatAreNotArtifacts.
  for (const std::string& h : {svc_->baseDomain(), "www." + svc_->baseDomain(), "WWW." + svc_->baseDomain() + ":80",
                               "a." + host(site_), host(site_) + ".", host(site_) + ".:8080"}) {
    SCOPED_TRACE("Host: " + h);
    auto c = svc_->client(h);
    // The body decides here: site_ has its own file at "/healthz", so a 200 alone would not show
    // that the application answered.
    auto health = c.get("/healthz");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "ok");
    // The artifact's files are not there.
    expectPlainError(c.get("/b.txt"), 404, "not found");
  }
}

TEST_F(Hosting, LabelsThatAreNotArtifacts) {
  // A well-formed id without a row stays unknown even when its folder exists.
  const std::string ghost = "0a1b2c3d-0000-4000-8000-00000000000a";
  write(ghost, "index.html", "<h1>ghost</h1>");
  // Covers plain words, the id without a row, an id with one character too many and an id in
  // braces. PostgreSQL's uuid input also accepts the braced spelling, so a plain cast to uuid
  // would let that one through.
  for (const std::string& label : {std::string("api"), std::string("admin"), std::string("login"), ghost, site_ + "0",
                                   "{" + site_ + "}"}) {
    SCOPED_TRACE(label);
    auto c = svc_->client(label + "." + svc_->baseDomain());
    // The last two are application routes. Their 404 shows that an unknown label does not fall
    // through to the application, whose own message would be "not found".
    for (const char* path : {"/", "/index.html", "/healthz", "/api/me"}) {
      SCOPED_TRACE(path);
      expectPlainError(c.get(path), 404, "404 page not found");
    }
  }
}

TEST_F(Hosting, PathsFindTheirFiles) {
  struct Case {
    std::string target, body, type;
  };
  const std::string longName(600, 'n');
  // The expected files show the order of steps: decode, treat backslashes as slashes, then clean
  // against the root. "/..\..\b.txt" becomes "/../../b.txt" and then "/b.txt", because ".." cannot
  // climb above the root.
  const Case cases[] = {
      {"/", "<h1>root</h1>", kHtml},
      {"/index.html", "<h1>root</h1>", kHtml},
      {"/docs", "<h1>docs</h1>", kHtml},  // a folder serves its index, no redirect
      {"/docs/", "<h1>docs</h1>", kHtml},
      {"/docs//./", "<h1>docs</h1>", kHtml},
      {"/a/../b.txt", "bee", kText},
      {"/../../x", "ex", kOctets},
      {"/%2e%2e/%2E%2E/b.txt", "bee", kText},  // decoded, then cleaned: still inside
      {"/sub\\f.txt", "in sub", kText},
      {"/sub%5Cf.txt", "in sub", kText},
      {"/..\\..\\b.txt", "bee", kText},
      {"/" + longName, "<h1>root</h1>", kHtml},  // refused by the path rules: the root index
      {"/docs/../" + longName + "/", "<h1>root</h1>", kHtml},
      {"/b.txt%00.png", "<h1>root</h1>", kHtml},
      {"/b.txt?x=1", "bee", kText},
      {"/b.txt/", "bee", kText},  // the trailing slash goes with cleaning
      {"/api/me", "not the api", kOctets},
      {"/healthz", "not the health check", kOctets},
      {"/static/app.js", "not the built-in script", "text/javascript; charset=utf-8"},
      {"/page.HTML", "<p>upper</p>", kHtml},
      {"/Makefile", "all:", kOctets},
  };
  auto c = client(site_);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    expectFile(c.get(tc.target), tc.body, tc.type);
  }
}

TEST_F(Hosting, MissingFilesAnswer404) {
  // These paths are acceptable but lead to no file, so they get a 404 and not the root index that
  // refused paths get. "/B.TXT" shows that names are case-sensitive, and "/b.txt/more" tries to go
  // through a file as if it were a folder.
  const std::string missing[] = {"/nothing", "/B.TXT", "/empty", "/empty/", "/nested", "/nested/",
                                 "/b.txt/more", "/docs/missing.html"};
  auto c = client(site_);
  for (const auto& target : missing) {
    SCOPED_TRACE(target);
    expectPlainError(c.get(target), 404, "404 page not found");
  }
  // No root index: the root and the paths that fall back to it answer 404.
  auto b = client(bare_);
  expectPlainError(b.get("/"), 404, "404 page not found");
  expectPlainError(b.get("/" + std::string(600, 'n')), 404, "404 page not found");
  // Shows that the artifact itself is reachable, so the two 404s above come from the missing index
  // alone.
  expectFile(b.get("/only.txt"), "no index here", kText);
}

TEST_F(Hosting, EveryMethodIsARead) {
  auto c = client(site_);
  const std::string want = "<h1>docs</h1>";
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
    SCOPED_TRACE(method);
    // Only POST carries a body. It must neither change the answer nor be taken for the start of
    // the next request on this client.
    expectFile(c.request(method, "/docs/", {}, method == std::string("POST") ? "ignored body" : ""), want, kHtml);
  }
  auto head = c.head("/docs/");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // HEAD announces the length that GET would send, 13 bytes for this page, although its own body
  // is empty.
  EXPECT_EQ(head.header("Content-Length"), std::to_string(want.size()));
  EXPECT_EQ(head.header("Content-Type"), kHtml);
  EXPECT_EQ(head.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(head.header("Last-Modified"), c.get("/docs/").header("Last-Modified"));
  EXPECT_FALSE(head.has("Cache-Control"));
  EXPECT_FALSE(head.has("ETag"));
  // The connection is still good after each of them.
  expectFile(c.get("/b.txt"), "bee", kText);
}

TEST_F(Hosting, Ranges) {
  const std::string all = hundredBytes();
  auto c = client(site_);

  // Both ends of a range are inclusive, so 0-9 means ten bytes.
  auto first = c.get("/hundred.bin", {{"Range", "bytes=0-9"}});
  EXPECT_EQ(first.status, 206);
  EXPECT_EQ(first.body, all.substr(0, 10));
  EXPECT_EQ(first.header("Content-Range"), "bytes 0-9/100");
  EXPECT_EQ(first.header("Content-Length"), "10");
  EXPECT_EQ(first.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(c.get("/hundred.bin").header("Accept-Ranges"), "bytes");

  // A range without a start counts from the end: the last 5 of 100 bytes begin at offset 95.
  auto tail = c.get("/hundred.bin", {{"Range", "bytes=-5"}});
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, all.substr(95));

  // The last valid offset is 99, so a range starting at 100 is already outside. The 416 answer
  // still tells the client the full size.
  for (const char* beyond : {"bytes=100-", "bytes=500-600"}) {
    SCOPED_TRACE(beyond);
    auto r = c.get("/hundred.bin", {{"Range", beyond}});
    EXPECT_EQ(r.status, 416);
    EXPECT_EQ(r.header("Content-Range"), "bytes */100");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  }
  // A range that ends before it starts is also expected to be refused, not ignored in favour of
  // the whole file.
  EXPECT_EQ(c.get("/hundred.bin", {{"Range", "bytes=9-2"}}).status, 416);

  auto two = c.get("/hundred.bin", {{"Range", "bytes=0-1,50-52"}});
  EXPECT_EQ(two.status, 206);
  const std::string type = two.header("Content-Type").value_or("");
  // An ASSERT, because the boundary is cut out of this header next and the expected body is built
  // from it.
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  const std::string boundary = type.substr(type.find('=') + 1);
  // Each part repeats the boundary and has its own range and type, then a blank line and its
  // bytes. The closing boundary ends in two more hyphens. Since 50-52 is inclusive, the second
  // part holds three bytes.
  const std::string want = "--" + boundary + "\r\nContent-Range: bytes 0-1/100\r\nContent-Type: " + kOctets +
                           "\r\n\r\n" + all.substr(0, 2) + "\r\n--" + boundary +
                           "\r\nContent-Range: bytes 50-52/100\r\nContent-Type: " + kOctets + "\r\n\r\n" +
                           all.substr(50, 3) + "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(two.body, want);

  // If-Range with the file's own date applies the range; an older one sends it whole.
  const std::string modified = c.get("/hundred.bin").header("Last-Modified").value_or("");
  EXPECT_EQ(c.get("/hundred.bin", {{"Range", "bytes=0-9"}, {"If-Range", modified}}).status, 206);
  auto stale = c.get("/hundred.bin", {{"Range", "bytes=0-9"}, {"If-Range", "Mon, 01 Jan 2001 00:00:00 GMT"}});
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body, all);
}

TEST_F(Hosting, ConditionalRequests) {
  // A known modification time, in whole seconds.
  const fs::path file = folder(site_) / "hundred.bin";
  // Changes only the time of the shared file, not its bytes, so Ranges works whichever test runs
  // first. Two days ago also lies clearly between the 2001 and 2100 dates used below.
  fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(48));
  auto c = client(site_);
  const std::string modified = c.get("/hundred.bin").header("Last-Modified").value_or("");
  ASSERT_FALSE(modified.empty());

  // A date equal to the file's own already counts as not modified, and so does one in the future.
  for (const std::string& since : {modified, std::string("Fri, 31 Dec 2100 23:59:59 GMT")}) {
    SCOPED_TRACE(since);
    auto r = c.get("/hundred.bin", {{"If-Modified-Since", since}});
    EXPECT_EQ(r.status, 304);
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(r.has("Content-Type"));
  }
  EXPECT_EQ(c.get("/hundred.bin", {{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}).status, 200);
  // The file is newer than 2001, so the demand that it be unchanged since then fails with 412.
  EXPECT_EQ(c.get("/hundred.bin", {{"If-Unmodified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}).status, 412);
  // The star matches whatever exists at the path, so it gives 304 even though the file has no
  // entity tag.
  EXPECT_EQ(c.get("/hundred.bin", {{"If-None-Match", "*"}}).status, 304);
  // Without validators of its own a file matches no entity tag.
  EXPECT_EQ(c.get("/hundred.bin", {{"If-None-Match", "\"abc\""}}).status, 200);
}

TEST_F(Hosting, ChangedFilesAreServedAsTheyAreNow) {
  // Nothing is cached between requests: a rewritten file goes out with its
  // new length, a removed one is gone, a removed artifact row hides the files.
  auto c = client(site_);
  write(site_, "changing.txt", "one");
  expectFile(c.get("/changing.txt"), "one", kText);
  // The new text has 5 bytes where the old had 3, so a remembered length would fail the
  // Content-Length check.
  write(site_, "changing.txt", "three");
  expectFile(c.get("/changing.txt"), "three", kText);
  fs::remove(folder(site_) / "changing.txt");
  expectPlainError(c.get("/changing.txt"), 404, "404 page not found");

  // Uses an artifact of its own, because deleting the row of site_ would break the other tests.
  const std::string gone = makeArtifact();
  write(gone, "index.html", "soon gone");
  expectFile(client(gone).get("/"), "soon gone", kHtml);
  // Only the row goes. The folder and its index.html stay on disk, so the 404 must come from
  // looking up the artifact.
  svc_->sql().exec("DELETE FROM artifacts WHERE id = $1", {gone});
  expectPlainError(client(gone).get("/"), 404, "404 page not found");
}

}  // namespace
