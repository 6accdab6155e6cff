// The artifact API against the running service: uploads as multipart forms
// and raw bodies, the limits and the quota, creation and addition, listing,
// renaming and deletion, and what stays on disk when an upload fails.
#include <boost/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using e2e::Client;
using e2e::HeaderList;
using e2e::HttpResponse;
using e2e::Service;
using e2e::ServiceOptions;

// The file limit lies below the quota, so a single file of 701 bytes breaks the first without
// touching the second, and several permitted files together can break the second.
constexpr std::int64_t kQuota = 1000;
constexpr std::int64_t kMaxFile = 700;

// ----------------------------------------------------------- request bodies

struct FormPart {
  // Written into the header as it stands. A name with quotes must bring its own backslashes, as
  // one case of IntakeRefusals does.
  std::string name;
  std::optional<std::string> filename;  // a file part when set
  std::string content;
  std::optional<std::string> type;      // the part's Content-Type
};

// On the wire two more dashes precede it, and two follow it at the end of the form. No part's
// content may contain that line.
const std::string kBoundary = "------------------------d74496d66958873e";

// A multipart/form-data body as curl writes one.
std::string formBody(const std::vector<FormPart>& parts) {
  std::string b;
  for (const auto& p : parts) {
    // A part {"files", "a.txt", "x"} without a type becomes the delimiter line, a
    // Content-Disposition with name="files"; filename="a.txt", an empty line and x.
    b += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.filename) b += "; filename=\"" + *p.filename + "\"";
    b += "\r\n";
    if (p.type) b += "Content-Type: " + *p.type + "\r\n";
    // The line break after the content belongs to the next delimiter and is not part of the file,
    // which is why the sizes checked below equal the length of content.
    b += "\r\n" + p.content + "\r\n";
  }
  // An empty list gives just the closing line.
  return b + "--" + kBoundary + "--\r\n";
}

HttpResponse postForm(Client& c, const std::string& target, const std::vector<FormPart>& parts) {
  return c.post(target, formBody(parts), {{"Content-Type", "multipart/form-data; boundary=" + kBoundary}});
}

// curl --data-binary sends this type unless told otherwise.
HttpResponse postRaw(Client& c, const std::string& target, const std::string& body, HeaderList headers = {}) {
  // The comparison is case-sensitive: the default type is left out only when the caller spells the
  // header "Content-Type".
  bool typed = std::any_of(headers.begin(), headers.end(), [](const auto& h) { return h.first == "Content-Type"; });
  // headers is a copy, so the caller's list stays as it was.
  if (!typed) headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  return c.post(target, body, headers);
}

// ----------------------------------------------------------- answers

json::value parse(const HttpResponse& r) {
  // A body that is not JSON is recorded as a failure and becomes null. str() and num() accept
  // null, so a test can go on to its next check, while as_array() or at() on it throws.
  try {
    return json::parse(r.body);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not JSON: " << r.body;
    return json::value();
  }
}

// Returns a marker text when the member is missing or no string, or when v is no object. The
// marker then shows up in the failed comparison.
std::string str(const json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  const auto* m = o ? o->if_contains(key) : nullptr;
  return m && m->is_string() ? std::string(m->as_string()) : "<no string \"" + std::string(key) + "\">";
}

// -1 stands for a missing member or one that is no 64-bit integer, so it can't be told from a real
// -1; the tests below expect no such value.
std::int64_t num(const json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  const auto* m = o ? o->if_contains(key) : nullptr;
  return m && m->is_int64() ? m->as_int64() : -1;
}

// Bodies are compared byte for byte, including the newline at the end: {"error":"artifact not
// found"} and a line break. Quotes inside the message are escaped by serialize.
std::string errorBody(const std::string& message) { return json::serialize(json::object{{"error", message}}) + "\n"; }

void expectErr(const HttpResponse& r, int status, const std::string& message) {
  EXPECT_EQ(r.status, status) << r.body;
  EXPECT_EQ(r.body, errorBody(message));
}

// The value is the string "true" and not a JSON boolean.
void expectOK(const HttpResponse& r) {
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"ok\":\"true\"}\n");
}

// The "artifact" member of a reply.
json::value artifactOf(const HttpResponse& r) {
  json::value v = parse(r);
  // A reply without the member records a failure and gives null, from which idOf() makes the
  // marker text of str(). Check the status before using the id.
  if (const auto* o = v.if_object(); o && o->contains("artifact")) return o->at("artifact");
  ADD_FAILURE() << "no artifact in " << r.body;
  return json::value();
}

std::string idOf(const HttpResponse& r) { return str(artifactOf(r), "id"); }

// The cast to unsigned char is needed because toupper is undefined for negative values other than
// EOF. The tests use it to write an artifact id in capitals.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// ----------------------------------------------------------- fixture

class Store : public e2e::ServiceSuite<Store> {
 public:
  // The limits hold for the service shared by the tests of this fixture. Each test signs in users
  // of its own, so none starts with a quota partly used by another.
  static ServiceOptions options() {
    ServiceOptions o;
    o.env["USER_QUOTA_BYTES"] = std::to_string(kQuota);
    o.env["MAX_FILE_BYTES"] = std::to_string(kMaxFile);
    return o;
  }

 protected:
  // Runs after each test, whether its uploads succeeded or were refused: nothing may be left in
  // staging.
  void TearDown() override {
    // Without a running service there is no data folder to look at.
    if (svc_) {
      EXPECT_EQ(staged(), std::vector<std::string>{}) << "the staging folder keeps files";
    }
  }


  // A new user, signed in through the login API.
  static Client signedIn(std::string* name = nullptr) {
    // The count goes on across the tests, so a name is not used twice in the shared database.
    // Atomic, so calls from several threads would still get different numbers.
    static std::atomic<int> n{0};
    std::string user = "user" + std::to_string(++n);
    svc().createUser(user, "secret123");
    Client c = svc().client();
    // The client keeps the session cookie from this reply, so its later requests are made as the
    // new user.
    auto r = c.postJSON("/api/login", "{\"username\":\"" + user + "\",\"password\":\"secret123\"}");
    EXPECT_EQ(r.status, 200) << r.body;
    if (name) *name = user;
    return c;
  }

  static std::vector<std::string> staged() { return e2e::stagedFiles(svc().dataDir()); }

  // The id has to be in its canonical lower-case form, as returned in replies; capitals name a
  // different folder.
  static fs::path folder(const std::string& id) { return fs::path(svc().dataDir()) / "artifacts" / id; }

  // nullopt means that the file cannot be opened, which differs from an empty string for a file
  // without content.
  static std::optional<std::string> onDisk(const std::string& id, const std::string& path) {
    std::ifstream in(folder(id) / path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    // Copies the whole buffer at once. For an empty file this sets the fail bit of s, but str()
    // still returns "".
    s << in.rdbuf();
    return s.str();
  }

  // The artifact's files by path, from its detail reply.
  static std::map<std::string, json::value> files(Client& c, const std::string& id) {
    std::map<std::string, json::value> out;
    auto r = c.get("/api/artifacts/" + id);
    EXPECT_EQ(r.status, 200) << r.body;
    auto a = artifactOf(r);
    // An artifact without files has no "files" member, so the result is then an empty map.
    if (const auto* o = a.if_object(); o && o->contains("files"))
      for (const auto& f : o->at("files").as_array()) out[str(f, "path")] = f;
    return out;
  }

  // Counts the rows of one user only, because the database also holds the artifacts of other
  // tests.
  static std::int64_t artifactCount(const std::string& user) {
    return std::stoll(svc()
                          .sql()
                          .value("SELECT count(*) FROM artifacts a JOIN users u ON u.id = a.owner_id "
                                 "WHERE u.username = $1",
                                 {user})
                          .value());
  }

};

// ----------------------------------------------------------- the curl lines

TEST_F(Store, TheCommandLinesThePagesShowWork) {
  Client c = signedIn();
  // curl -b c.txt -F files=@index.html .../api/artifacts
  auto multi = postForm(c, "/api/artifacts", {{"files", "index.html", "<h1>multi</h1>\n", "text/html"}});
  ASSERT_EQ(multi.status, 201) << multi.body;
  const std::string a = idOf(multi);
  // A form without a name field is called "artifact". The reply to a creation gives totals but no
  // file list, while the reply to an addition below has one.
  json::value art = artifactOf(multi);
  EXPECT_EQ(str(art, "url"), "http://" + a + "." + svc().baseDomain());
  EXPECT_EQ(str(art, "name"), "artifact");
  EXPECT_EQ(num(art, "file_count"), 1);
  // 14 characters of markup and the newline.
  EXPECT_EQ(num(art, "size_bytes"), 15);
  EXPECT_FALSE(art.as_object().contains("files"));

  // curl -b c.txt --data-binary @index.html ".../api/artifacts?path=index.html"
  auto raw = postRaw(c, "/api/artifacts?path=index.html", "<h1>raw</h1>\n");
  ASSERT_EQ(raw.status, 201) << raw.body;
  const std::string b = idOf(raw);

  // curl -b c.txt -F css/app.css=@app.css .../api/artifacts/<id>/files
  auto add = postForm(c, "/api/artifacts/" + b + "/files", {{"css/app.css", "app.css", "body{}\n", "text/css"}});
  ASSERT_EQ(add.status, 200) << add.body;
  auto added = artifactOf(add);
  // The addition leaves index.html in place: 1 file before, 2 after.
  EXPECT_EQ(num(added, "file_count"), 2);
  auto list = added.at("files").as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(str(list[0], "path"), "css/app.css");  // ordered by path
  EXPECT_EQ(str(list[0], "url"), "http://" + b + "." + svc().baseDomain() + "/css/app.css");
  EXPECT_EQ(str(list[0], "content_type"), "text/css");
  EXPECT_EQ(num(list[0], "size_bytes"), 7);
  EXPECT_EQ(str(list[1], "path"), "index.html");
  // The type that curl sends for raw data is stored as it is, without a guess from the path.
  EXPECT_EQ(str(list[1], "content_type"), "application/x-www-form-urlencoded");

  // Served on the artifact hosts.
  EXPECT_EQ(svc().client(a + "." + svc().baseDomain()).get("/").body, "<h1>multi</h1>\n");
  auto host = svc().client(b + "." + svc().baseDomain());
  // The root of an artifact host answers with index.html.
  EXPECT_EQ(host.get("/").body, "<h1>raw</h1>\n");
  auto css = host.get("/css/app.css");
  EXPECT_EQ(css.body, "body{}\n");
  // The stored type is plain "text/css"; the charset is added when the file is served.
  EXPECT_EQ(css.header("Content-Type"), "text/css; charset=utf-8");
}

TEST_F(Store, ExpectContinueIsAnswered) {
  Client c = signedIn();
  // RawConnection sends the bytes it is given, so the session cookie has to be copied into the
  // header by hand.
  const std::string cookie = "quorvel_session=" + c.cookie("quorvel_session").value();
  // 600 bytes stay under the file limit of 700, so the upload can succeed.
  const std::string body(600, 'x');
  // Sends the headers alone. Content-Length announces 600 bytes that the caller sends later or, in
  // the refused case, not at all.
  auto head = [&](const std::string& target) {
    return "POST " + target + " HTTP/1.1\r\nHost: " + svc().baseDomain() + "\r\nCookie: " + cookie +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nExpect: 100-continue\r\n\r\n";
  };
  {
    e2e::RawConnection raw(svc().port());
    raw.send(head("/api/artifacts?path=big.bin"));
    // The body is held back until the interim answer is here, so a service that waits for the body
    // first would run into the 5 s.
    auto interim = raw.readUntil("\r\n\r\n", 5s);
    ASSERT_TRUE(interim.has_value());
    EXPECT_TRUE(interim->starts_with("HTTP/1.1 100 Continue")) << *interim;
    raw.send(body);
    auto r = raw.readResponse(10s);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 201) << r->body;
  }
  {
    // Refused before the body is wanted: no 100 Continue, the answer at once.
    e2e::RawConnection raw(svc().port());
    raw.send(head("/api/artifacts/00000000-0000-0000-0000-000000000000/files"));
    auto r = raw.readResponse(5s);
    ASSERT_TRUE(r.has_value());
    // An id that is well-formed but belongs to no artifact can be refused from the headers alone,
    // and the answer arrives although the announced body was not sent.
    EXPECT_EQ(r->interim, std::vector<int>{});
    expectErr(*r, 404, "artifact not found");
  }
}

// ----------------------------------------------------------- paths and types

TEST_F(Store, StoredPathsAndContentTypes) {
  struct Case {
    const char* what;
    std::string target;   // query after /api/artifacts
    std::vector<FormPart> form;  // multipart when not empty
    std::string raw;
    HeaderList headers;
    // The single file that the artifact must then hold, checked in the detail reply and on disk.
    std::string wantPath, wantType;
  };
  // "application/octet-stream" alone counts as no type, so the path's extension decides; with a
  // parameter it differs from that string and is kept. "?path=.." is not empty, so the header is
  // not consulted, and as nothing usable remains of it the file becomes index.html. The case
  // without a path also shows that an empty body is stored as an empty file.
  const Case cases[] = {
      {"field files: the file name's last element", "", {{"files", "site/css/app.css", "x", "text/css"}}, "", {},
       "app.css", "text/css"},
      {"another field: the field name", "", {{"css/app.css", "app.css", "x", "text/css"}}, "", {}, "css/app.css",
       "text/css"},
      {"octet-stream part: the type from the path", "", {{"files", "index.html", "x", "application/octet-stream"}},
       "", {}, "index.html", "text/html; charset=utf-8"},
      {"no part type: the type from the path", "", {{"docs/readme.txt", "r", "x", std::nullopt}}, "", {},
       "docs/readme.txt", "text/plain; charset=utf-8"},
      {"a part's own type is kept", "", {{"index.html", "f", "x", "text/plain"}}, "", {}, "index.html", "text/plain"},
      {"octet-stream with a parameter is kept", "",
       {{"a.bin", "a.bin", "x", "application/octet-stream; x=y"}}, "", {}, "a.bin", "application/octet-stream; x=y"},
      {"raw: query path", "?path=docs/a.txt", {}, "x", {{"X-File-Path", "docs/b.txt"}}, "docs/a.txt",
       "application/x-www-form-urlencoded"},
      {"raw: header path", "", {}, "x", {{"X-File-Path", "docs/b.txt"}}, "docs/b.txt",
       "application/x-www-form-urlencoded"},
      {"raw: empty query path falls to the header", "?path=", {}, "x", {{"X-File-Path", "docs/b.txt"}}, "docs/b.txt",
       "application/x-www-form-urlencoded"},
      {"raw: '+' in the query is a blank", "?path=a+b.txt", {}, "x", {}, "a b.txt",
       "application/x-www-form-urlencoded"},
      {"raw: '+' in the header stays", "", {}, "x", {{"X-File-Path", "a+b.txt"}}, "a+b.txt",
       "application/x-www-form-urlencoded"},
      {"raw: refused query path falls back to index.html", "?path=..", {}, "x", {{"X-File-Path", "docs/b.txt"}},
       "index.html", "application/x-www-form-urlencoded"},
      {"raw: no path at all", "", {}, "", {{"Content-Type", "application/octet-stream"}}, "index.html",
       "text/html; charset=utf-8"},
      {"raw: the form type in capitals is a raw body", "", {}, "--x--",
       {{"Content-Type", "Multipart/Form-Data; boundary=x"}}, "index.html", "Multipart/Form-Data; boundary=x"},
  };
  Client c = signedIn();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // The list of form parts decides how the case is sent: empty means a raw body, where postRaw
    // adds curl's type unless the case sets one.
    auto r = k.form.empty() ? postRaw(c, "/api/artifacts" + k.target, k.raw, k.headers)
                            : postForm(c, "/api/artifacts" + k.target, k.form);
    ASSERT_EQ(r.status, 201) << r.body;
    const std::string id = idOf(r);
    auto got = files(c, id);
    ASSERT_EQ(got.size(), 1u);
    // Must be asserted before got[...] is used, because operator[] on a map would insert a null
    // value for a missing path.
    ASSERT_TRUE(got.count(k.wantPath)) << got.begin()->first;
    EXPECT_EQ(str(got[k.wantPath], "content_type"), k.wantType);
    // The optional is compared with a string, so a missing file fails too and does not pass as an
    // empty one.
    EXPECT_EQ(onDisk(id, k.wantPath), k.form.empty() ? k.raw : k.form[0].content);
    EXPECT_EQ(c.del("/api/artifacts/" + id).status, 200);  // keep the quota free
  }
}

TEST_F(Store, FileURLsEncodeWhatWouldStopABrowser) {
  Client c = signedIn();
  auto r = postForm(c, "/api/artifacts", {{"a b.html", "f", "1", std::nullopt}, {"100%#1?.txt", "f", "2", std::nullopt}});
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string id = idOf(r);
  const std::string base = "http://" + id + "." + svc().baseDomain() + "/";
  auto got = files(c, id);
  EXPECT_EQ(str(got["a b.html"], "url"), base + "a b.html");
  // A bare "%" would be read as the start of an escape, "#" would begin the fragment and "?" the
  // query, so they become %25, %23 and %3F. The blank in the other file name stays as it is.
  EXPECT_EQ(str(got["100%#1?.txt"], "url"), base + "100%25%231%3F.txt");
  // The path in the reply is the stored one, without encoding.
  EXPECT_EQ(str(got["100%#1?.txt"], "path"), "100%#1?.txt");
}

TEST_F(Store, DuplicatePathsStoreTheLaterFile) {
  Client c = signedIn();
  auto r = postForm(c, "/api/artifacts", {{"files", "a.txt", "first", std::nullopt}, {"files", "a.txt", "2nd", std::nullopt}});
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string id = idOf(r);
  // 3 bytes for "2nd" and not 8: the earlier file of the same path is not counted.
  EXPECT_EQ(num(artifactOf(r), "size_bytes"), 3);
  EXPECT_EQ(onDisk(id, "a.txt"), "2nd");
}

// ----------------------------------------------------------- intake errors

TEST_F(Store, IntakeRefusals) {
  // 701 bytes, over the file limit but under the quota, so it is the file limit that answers.
  const std::string tooBig(kMaxFile + 1, 'b');
  struct Case {
    const char* what;
    std::string contentType, body;
    std::string message;
  };
  const std::string form = "multipart/form-data; boundary=" + kBoundary;
  // In the case with three files, two valid ones precede the one that is too long, and none of
  // them may stay behind. Its field name is written with escaped quotes, is read as c/"q".bin and
  // is escaped again in the message.
  const Case cases[] = {
      {"text fields only", form, formBody({{"name", std::nullopt, "x", std::nullopt}}), "no files provided"},
      {"every path refused", form, formBody({{"..", "f", "x", std::nullopt}, {"files", "/", "y", std::nullopt}}),
       "no files provided"},
      {"no boundary", "multipart/form-data", formBody({{"f", "f", "x", std::nullopt}}),
       "invalid multipart form: no boundary in Content-Type"},
      {"no closing boundary", form, "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f\"\r\n\r\nx",
       "invalid multipart form: multipart: unexpected end of form"},
      {"a file over the limit", form, formBody({{"files", "big.bin", tooBig, std::nullopt}}),
       "file \"big.bin\" exceeds MAX_FILE_BYTES (700 B)"},
      {"the third of three over the limit", form,
       formBody({{"a", "a", "aaa", std::nullopt}, {"b", "b", "bbb", std::nullopt}, {"c/\\\"q\\\".bin", "c", tooBig, std::nullopt}}),
       "file \"c/\\\"q\\\".bin\" exceeds MAX_FILE_BYTES (700 B)"},
      {"raw over the limit", "text/plain", tooBig, "file \"index.html\" exceeds MAX_FILE_BYTES (700 B)"},
  };
  std::string user;
  Client c = signedIn(&user);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    expectErr(c.post("/api/artifacts", k.body, {{"Content-Type", k.contentType}}), 400, k.message);
    // Checked after each case and not just in TearDown, so that the trace names the case that left
    // a file.
    EXPECT_EQ(staged(), std::vector<std::string>{});
  }
  // Counted once after the loop: none of the refusals may have made an artifact.
  EXPECT_EQ(artifactCount(user), 0);

  // Exactly the limit is accepted.
  auto ok = postRaw(c, "/api/artifacts", std::string(kMaxFile, 'm'));
  // 700 bytes pass where 701 were refused, so the limit itself is allowed.
  EXPECT_EQ(ok.status, 201) << ok.body;
}

// ----------------------------------------------------------- quota

TEST_F(Store, QuotaBoundaryAndReplacementCredit) {
  Client c = signedIn();
  // Asks the service anew at each call, so every check sees the usage of that moment.
  auto quota = [&] { return parse(c.get("/api/quota")); };
  EXPECT_EQ(c.get("/api/quota").body, "{\"limit_bytes\":1000,\"remaining_bytes\":1000,\"used_bytes\":0}\n");

  auto first = postForm(c, "/api/artifacts", {{"a.txt", "a", std::string(300, 'a'), std::nullopt},
                                              {"b.txt", "b", std::string(300, 'b'), std::nullopt}});
  ASSERT_EQ(first.status, 201) << first.body;
  const std::string id = idOf(first);
  // 600 used: 401 more is refused with the would-be usage, 400 fits exactly.
  expectErr(postRaw(c, "/api/artifacts", std::string(401, 'x')), 413, "storage quota exceeded: 1001 B of 1000 B used");
  // 600 + 400 = 1000, which is the quota and still allowed. This file is index.html of a second
  // artifact.
  auto fits = postRaw(c, "/api/artifacts", std::string(400, 'x'));
  ASSERT_EQ(fits.status, 201) << fits.body;
  EXPECT_EQ(num(quota(), "remaining_bytes"), 0);

  // Replacing a.txt (300) counts only the growth: 301 bytes is +1, too much;
  // 300 bytes at a.txt plus a file "a.txt" named twice counts once, with the later size.
  expectErr(postRaw(c, "/api/artifacts/" + id + "/files?path=a.txt", std::string(301, 'y')), 413,
            "storage quota exceeded: 1001 B of 1000 B used");
  // Both parts go to a.txt and the second wins. Counting both would give 1000 - 300 + 600 = 1300
  // and a refusal.
  auto same = postForm(c, "/api/artifacts/" + id + "/files",
                       {{"files", "a.txt", std::string(500, 'z'), std::nullopt}, {"files", "a.txt", std::string(100, 'y'), std::nullopt}});
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(onDisk(id, "a.txt"), std::string(100, 'y'));
  // 1000 used before, less the old 300 bytes of a.txt, plus the new 100.
  EXPECT_EQ(num(quota(), "used_bytes"), 800);
  // A new artifact is never credited, even for paths its owner has elsewhere.
  expectErr(postRaw(c, "/api/artifacts?path=a.txt", std::string(201, 'n')), 413,
            "storage quota exceeded: 1001 B of 1000 B used");

  // Over the quota after it was lowered: remaining goes negative.
  svc().sql().exec("UPDATE files SET size = 5000 WHERE artifact_id = $1 AND path = 'a.txt'", {id});
  auto q = quota();
  // 5000 for the changed row, 300 for b.txt and 400 for the other artifact. The sum comes from the
  // rows, since the file on disk still has 100 bytes.
  EXPECT_EQ(num(q, "used_bytes"), 5700);
  EXPECT_EQ(num(q, "remaining_bytes"), -4700);
}

TEST_F(Store, ConcurrentUploadsOfOneUserStayWithinTheQuota) {
  Client c = signedIn();
  // The threads share this session, so the service sees one user with several uploads at a time.
  const std::string cookie = c.cookie("quorvel_session").value();
  constexpr int kUploads = 8;  // 400 bytes each: two fit in 1000
  // Holds the threads back until the last one has arrived, so that the uploads overlap and do not
  // run one after another.
  std::latch start(kUploads);
  // Sized in advance: each thread writes its own element and the vector does not grow, so no lock
  // is needed.
  std::vector<int> statuses(kUploads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kUploads; ++i) {
    threads.emplace_back([&, i] {
      Client mine = svc().client();
      mine.setCookie("quorvel_session", cookie);
      start.arrive_and_wait();
      statuses[static_cast<std::size_t>(i)] = postRaw(mine, "/api/artifacts", std::string(400, 'c')).status;
    });
  }
  // The results may be read only after the joins.
  for (auto& t : threads) t.join();
  // Those past four at a time are refused with 429 instead of waiting.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 201), 2);
  // Whether a refused upload gets 413 or 429 depends on timing, so just their sum is fixed: 8 - 2
  // = 6.
  EXPECT_EQ(std::count_if(statuses.begin(), statuses.end(), [](int st) { return st == 413 || st == 429; }),
            kUploads - 2);
  // Two uploads of 400 bytes; a refused one must not count.
  EXPECT_EQ(num(parse(c.get("/api/quota")), "used_bytes"), 800);
}

// ----------------------------------------------------------- names

TEST_F(Store, ArtifactNames) {
  struct Case {
    const char* what;
    std::string query;
    // The text of a form field called "name"; nullopt sends no such field.
    std::optional<std::string> field;
    std::string want;
  };
  const Case cases[] = {
      {"no name", "", std::nullopt, "artifact"},
      {"white space only", "", " \t\u3000 ", "artifact"},
      {"trimmed", "", "  My site\n", "My site"},
      {"130 bytes cut to 120", "", std::string(130, 'n'), std::string(120, 'n')},
      {"120 bytes whole", "", std::string(120, 'w'), std::string(120, 'w')},
      {"cut before a character that does not fit", "", std::string(119, 'u') + "\xc3\xa9", std::string(119, 'u')},
      {"the query's name wins", "?name=From+query", "from the form", "From query"},
      {"an empty query name wins too", "?name=", "from the form", "artifact"},
  };
  Client c = signedIn();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<FormPart> parts = {{"files", "f.txt", "x", std::nullopt}};
    // The field is put in front of the file.
    if (k.field) parts.insert(parts.begin(), FormPart{"name", std::nullopt, *k.field, std::nullopt});
    auto r = postForm(c, "/api/artifacts" + k.query, parts);
    ASSERT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(str(artifactOf(r), "name"), k.want);
    c.del("/api/artifacts/" + idOf(r));
  }
  // A raw body with a name in the query creates "artifact"; adding never renames.
  auto raw = postRaw(c, "/api/artifacts?name=ignored", "x");
  // The query's name counts for multipart creations only.
  EXPECT_EQ(str(artifactOf(raw), "name"), "artifact");
  auto add = postForm(c, "/api/artifacts/" + idOf(raw) + "/files?name=q",
                      {{"name", std::nullopt, "renamed?", std::nullopt}, {"g.txt", "g", "y", std::nullopt}});
  // Here both the query and a form field carry a name, and the artifact keeps its old one.
  EXPECT_EQ(str(artifactOf(add), "name"), "artifact");
}

// ----------------------------------------------------------- addition

TEST_F(Store, AddingFiles) {
  Client c = signedIn();
  auto made = postForm(c, "/api/artifacts", {{"index.html", "i", "old", std::nullopt}});
  ASSERT_EQ(made.status, 201);
  const std::string id = idOf(made);

  // The id in capitals: stored in the canonical folder, answered with canonical URLs.
  auto r = postForm(c, "/api/artifacts/" + upper(id) + "/files",
                    {{"index.html", "i", "newer", "text/plain"}, {"more/x.txt", "x", "x", std::nullopt}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto a = artifactOf(r);
  EXPECT_EQ(str(a, "id"), id);
  EXPECT_EQ(num(a, "file_count"), 2);
  // "newer" and "x" make 5 + 1 bytes; the 3 bytes of the replaced "old" are gone from the sum.
  EXPECT_EQ(num(a, "size_bytes"), 6);
  auto list = a.at("files").as_array();
  EXPECT_EQ(str(list[0], "path"), "index.html");
  EXPECT_EQ(str(list[0], "url"), "http://" + id + "." + svc().baseDomain() + "/index.html");
  EXPECT_EQ(str(list[0], "content_type"), "text/plain");
  EXPECT_EQ(str(list[0], "updated_at"), str(a, "updated_at")) << "one instant for the file and the artifact";
  EXPECT_EQ(onDisk(id, "index.html"), "newer");
  EXPECT_EQ(onDisk(id, "more/x.txt"), "x");
  // Had the id been used as written, the files would lie in a second folder with its name in
  // capitals.
  EXPECT_FALSE(fs::exists(folder(upper(id))));

  // Another user's artifact, a missing one and a malformed id are all "not found".
  Client other = signedIn();
  // The owner's valid id gets the same answer as one that does not exist, so another user can't
  // tell the two apart.
  for (const std::string& target : {id, std::string("00000000-0000-0000-0000-000000000000"), std::string("nope")}) {
    SCOPED_TRACE(target);
    expectErr(postForm(other, "/api/artifacts/" + target + "/files", {{"z.txt", "z", "z", std::nullopt}}), 404,
              "artifact not found");
  }
  // The refused additions of z.txt must not have reached the owner's artifact.
  EXPECT_EQ(files(c, id).size(), 2u);
}

// ----------------------------------------------------------- a failed store leaves things as they were

// Sets or clears the immutable attribute, which even root cannot write
// through; false where the file system has no such attribute.
static bool setImmutable(const fs::path& p, bool on) {
  // The path is set in single quotes for the shell, so it must not contain one itself.
  const std::string cmd = std::string("chattr ") + (on ? "+i" : "-i") + " '" + p.string() + "' 2>/dev/null";
  // A missing chattr, a lack of rights and an unsupporting file system all end with a status other
  // than 0 and give false.
  return std::system(cmd.c_str()) == 0;
}

TEST_F(Store, AFailedStoreLeavesTheArtifactAsItWas) {
  // A valid stored path that the file system refuses: its folder is immutable.
  Client c = signedIn();
  auto made = postForm(c, "/api/artifacts", {{"index.html", "i", "original", std::nullopt}, {"a", "a", "plain file", std::nullopt},
                                             {"locked/x", "x", "x", std::nullopt}});
  ASSERT_EQ(made.status, 201);
  const std::string id = idOf(made);
  // The whole reply is kept, so a changed time, size or type would show as well as a changed file.
  const std::string before = c.get("/api/artifacts/" + id).body;
  const fs::path locked = fs::path(svc().dataDir()) / "artifacts" / id / "locked";
  // Where the attribute can't be set the failure can't be provoked, so the test is skipped and not
  // failed.
  if (!setImmutable(locked, true)) GTEST_SKIP() << "no immutable attribute here (chattr)";

  // index.html is replaced first, new.txt is added, then the last file cannot be stored.
  auto refused = postForm(c, "/api/artifacts/" + id + "/files",
                          {{"index.html", "i", "replacement", std::nullopt}, {"new.txt", "n", "new", std::nullopt},
                           {"locked/y", "b", "b", std::nullopt}});
  // Cleared before the first check, so that an immutable folder does not stay behind and block the
  // removal of the data folder.
  setImmutable(locked, false);
  expectErr(refused, 500, "could not store files");
  EXPECT_EQ(c.get("/api/artifacts/" + id).body, before);
  // index.html had been replaced by the time the last file failed, so its old content must have
  // been put back.
  EXPECT_EQ(onDisk(id, "index.html"), "original");
  EXPECT_EQ(onDisk(id, "new.txt"), std::nullopt);
  EXPECT_EQ(onDisk(id, "a"), "plain file");

  // A creation that fails leaves no row and no folder: here the folder of
  // all artifacts is immutable, so the new artifact's folder cannot be made.
  std::string user;
  Client d = signedIn(&user);
  const fs::path all = fs::path(svc().dataDir()) / "artifacts";
  // Other tests keep their folders here, so the count is compared with an earlier one and not with
  // zero.
  auto dirsBefore = std::distance(fs::directory_iterator(all), {});
  ASSERT_TRUE(setImmutable(all, true));
  auto failed = postForm(d, "/api/artifacts", {{"x", "x", "file", std::nullopt}, {"y", "y", "y", std::nullopt}});
  // Cleared before the checks, as above; while it is set, no artifact can be created on this
  // shared service.
  setImmutable(all, false);
  expectErr(failed, 500, "could not store files");
  EXPECT_EQ(artifactCount(user), 0);
  EXPECT_EQ(std::distance(fs::directory_iterator(all), {}), dirsBefore);
}

TEST_F(Store, PathsThatNeedAFolderWhereAFileIsOrTheReverse) {
  Client c = signedIn();
  auto made = postForm(c, "/api/artifacts", {{"a", "a", "plain file", std::nullopt}, {"d/e.txt", "e", "e", std::nullopt}});
  ASSERT_EQ(made.status, 201);
  const std::string id = idOf(made);
  // Each case below is refused, so this one reply serves as the expected state for all of them.
  const std::string before = c.get("/api/artifacts/" + id).body;

  struct Case {
    const char* name;
    std::vector<std::string> paths;  // stored in this order; index.html is replaced first
    // The path that the message must name: it is the one from the request, also when a stored file
    // stands in its way.
    std::string conflicting;
  };
  const Case cases[] = {
      {"a folder where a file is stored", {"index.html", "a/b"}, "a/b"},
      {"deeper below a stored file", {"index.html", "d/e.txt/f/g"}, "d/e.txt/f/g"},
      {"a file where stored files have their folder", {"index.html", "d"}, "d"},
      {"the request's own paths, file first", {"index.html", "n", "n/m"}, "n/m"},
      {"the request's own paths, folder first", {"index.html", "p/q/r", "p/q"}, "p/q"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<FormPart> parts;
    // The field name becomes the path because it is not "files"; the file name "f" has no effect.
    for (const auto& p : k.paths) parts.push_back({p, "f", "new " + p, std::nullopt});
    expectErr(postForm(c, "/api/artifacts/" + id + "/files", parts), 409,
              "path conflicts with an existing file or folder: " + k.conflicting);
    EXPECT_EQ(c.get("/api/artifacts/" + id).body, before);
    EXPECT_EQ(onDisk(id, "a"), "plain file");
    EXPECT_EQ(onDisk(id, "d/e.txt"), "e");
    // The artifact had no index.html at the start, so one on disk now would be left over from the
    // refused request, although that path has no conflict itself.
    EXPECT_EQ(onDisk(id, "index.html"), std::nullopt);
    EXPECT_EQ(staged(), std::vector<std::string>{});
  }

  // The rows decide, not only the file system: with the stored file gone
  // from disk, a folder in its place is still refused.
  fs::remove(folder(id) / "a");
  expectErr(postForm(c, "/api/artifacts/" + id + "/files", {{"a/b", "b", "b", std::nullopt}}), 409,
            "path conflicts with an existing file or folder: a/b");
  // The refusal must come before a folder is made at that place.
  EXPECT_FALSE(fs::exists(folder(id) / "a"));

  // A new artifact whose own paths conflict is not made.
  std::string user;
  Client d = signedIn(&user);
  expectErr(postForm(d, "/api/artifacts", {{"x", "x", "file", std::nullopt}, {"x/y", "y", "y", std::nullopt}}), 409,
            "path conflicts with an existing file or folder: x/y");
  // The first of the two paths was valid alone, but the artifact is made with both or not at all.
  EXPECT_EQ(artifactCount(user), 0);
}

// ----------------------------------------------------------- queries and maintenance

TEST_F(Store, ListOrderFollowsUpdates) {
  Client c = signedIn();
  // A user without artifacts gets an empty array, not null.
  EXPECT_EQ(c.get("/api/artifacts").body, "{\"artifacts\":[]}\n");
  const std::string a = idOf(postRaw(c, "/api/artifacts", "a"));
  const std::string b = idOf(postRaw(c, "/api/artifacts", "bb"));
  // Returns the ids in the order of the list, and checks on the way that the list carries no file
  // details.
  auto order = [&] {
    std::vector<std::string> ids;
    auto v = parse(c.get("/api/artifacts"));
    for (const auto& x : v.at("artifacts").as_array()) {
      EXPECT_FALSE(x.as_object().contains("files"));
      ids.push_back(str(x, "id"));
    }
    return ids;
  };
  // The newest comes first. After that an added file and a new name each move their artifact to
  // the front.
  EXPECT_EQ(order(), (std::vector<std::string>{b, a}));
  postRaw(c, "/api/artifacts/" + a + "/files?path=more.txt", "m");
  EXPECT_EQ(order(), (std::vector<std::string>{a, b}));
  expectOK(c.patchJSON("/api/artifacts/" + b, "{\"name\":\"b\"}"));
  EXPECT_EQ(order(), (std::vector<std::string>{b, a}));

  // Deleting a file does not move the artifact; its last file gone, it lists as empty.
  expectOK(c.del("/api/artifacts/" + b + "/files?path=index.html"));
  EXPECT_EQ(order(), (std::vector<std::string>{b, a}));
  auto list = parse(c.get("/api/artifacts")).at("artifacts").as_array();
  // b was left without files and is listed with zeros. a holds "a" and "m", 2 bytes in 2 files.
  EXPECT_EQ(num(list[0], "size_bytes"), 0);
  EXPECT_EQ(num(list[0], "file_count"), 0);
  EXPECT_EQ(num(list[1], "size_bytes"), 2);
  EXPECT_EQ(num(list[1], "file_count"), 2);
  // The detail reply of an empty artifact leaves "files" out, which is the case files() allows
  // for.
  EXPECT_FALSE(artifactOf(c.get("/api/artifacts/" + b)).as_object().contains("files"));
}

TEST_F(Store, Rename) {
  Client c = signedIn();
  const std::string id = idOf(postRaw(c, "/api/artifacts", "x"));
  const std::string threeByte = "\xe2\x82\xac";  // one character, three bytes
  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string message;  // empty: success
    std::string stored;
  };
  std::string forty, fortyOne;
  // 40 characters of three bytes make 120 bytes, the longest name allowed; one more makes 123.
  for (int i = 0; i < 40; ++i) forty += threeByte;
  fortyOne = forty + threeByte;
  const Case cases[] = {
      {"trimmed", "{\"name\":\"  New name \\t\"}", 200, "", "New name"},
      {"120 bytes", "{\"name\":\"" + std::string(120, 'r') + "\"}", 200, "", std::string(120, 'r')},
      {"40 three-byte characters", "{\"name\":\"" + forty + "\"}", 200, "", forty},
      {"121 bytes", "{\"name\":\"" + std::string(121, 'r') + "\"}", 400, "name must be 1-120 characters", ""},
      {"41 three-byte characters", "{\"name\":\"" + fortyOne + "\"}", 400, "name must be 1-120 characters", ""},
      {"blank", "{\"name\":\" \\u00a0 \"}", 400, "name must be 1-120 characters", ""},
      {"missing", "{\"other\":1}", 400, "name must be 1-120 characters", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto r = c.patchJSON("/api/artifacts/" + id, k.body);
    if (k.message.empty()) {
      expectOK(r);
      // Read back from the service, since the reply to a rename carries no name.
      EXPECT_EQ(str(artifactOf(c.get("/api/artifacts/" + id)), "name"), k.stored);
    } else {
      expectErr(r, k.status, k.message);
    }
  }
  // The JSON breaks off, so just the status is fixed and not the parser's wording.
  EXPECT_EQ(c.patchJSON("/api/artifacts/" + id, "{\"name\":").status, 400);

  // Another user's artifact: not found, unchanged. A bad name is told before a missing artifact.
  Client other = signedIn();
  expectErr(other.patchJSON("/api/artifacts/" + id, "{\"name\":\"mine\"}"), 404, "artifact not found");
  expectErr(other.patchJSON("/api/artifacts/" + id, "{\"name\":\"\"}"), 400, "name must be 1-120 characters");
  // The last successful case stored this name, and the refused ones after it must not have changed
  // it.
  EXPECT_EQ(str(artifactOf(c.get("/api/artifacts/" + id)), "name"), forty);
}

TEST_F(Store, DeleteFilesAndArtifacts) {
  Client c = signedIn();
  auto made = postForm(c, "/api/artifacts",
                       {{"index.html", "i", "i", std::nullopt}, {"css/app.css", "a", "a", std::nullopt},
                        {"docs/x.txt", "x", "x", std::nullopt}});
  ASSERT_EQ(made.status, 201);
  const std::string id = idOf(made);

  // A missing path and one with nothing usable left, such as "..", give 400; a usable path without
  // a file gives 404.
  expectErr(c.del("/api/artifacts/" + id + "/files"), 400, "path query parameter required");
  expectErr(c.del("/api/artifacts/" + id + "/files?path=.."), 400, "path query parameter required");
  expectErr(c.del("/api/artifacts/" + id + "/files?path=nothing.txt"), 404, "file not found");
  // The path is cleaned before the lookup: a leading slash and "." elements drop out, so both
  // requests meet the stored names.
  expectOK(c.del("/api/artifacts/" + id + "/files?path=/index.html"));
  expectOK(c.del("/api/artifacts/" + upper(id) + "/files?path=./css/./app.css"));
  EXPECT_EQ(onDisk(id, "index.html"), std::nullopt);
  EXPECT_EQ(onDisk(id, "css/app.css"), std::nullopt);
  EXPECT_TRUE(fs::is_directory(folder(id) / "css")) << "emptied folders stay";
  // Just docs/x.txt is left.
  EXPECT_EQ(files(c, id).size(), 1u);

  Client other = signedIn();
  expectErr(other.del("/api/artifacts/" + id + "/files?path=docs/x.txt"), 404, "artifact not found");
  expectErr(other.del("/api/artifacts/" + id), 404, "artifact not found");
  expectErr(other.get("/api/artifacts/" + id), 404, "artifact not found");
  // The other user's attempts must not have touched the disk before they were refused.
  EXPECT_EQ(onDisk(id, "docs/x.txt"), "x");

  expectOK(c.del("/api/artifacts/" + upper(id)));
  // The folder goes with what is still in it, here a file and the emptied css folder.
  EXPECT_FALSE(fs::exists(folder(id)));
  expectErr(c.get("/api/artifacts/" + id), 404, "artifact not found");
  expectErr(c.del("/api/artifacts/" + id), 404, "artifact not found");
  EXPECT_EQ(svc().client(id + "." + svc().baseDomain()).get("/docs/x.txt").status, 404);
}

TEST_F(Store, IdsThatAreNoUUIDs) {
  Client c = signedIn();
  for (const std::string id : {"nope", "123"}) {
    SCOPED_TRACE(id);
    // The routes answer a malformed id in two ways, and both are pinned: renaming and deleting an
    // artifact give 500, reading it and deleting one of its files give 404.
    expectErr(c.patchJSON("/api/artifacts/" + id, "{\"name\":\"n\"}"), 500, "database error");
    expectErr(c.del("/api/artifacts/" + id), 500, "database error");
    expectErr(c.get("/api/artifacts/" + id), 404, "artifact not found");
    expectErr(c.del("/api/artifacts/" + id + "/files?path=a"), 404, "artifact not found");
  }
}

// ----------------------------------------------------------- the whole-body limit

// A body that declares more than can fit is refused before it is read, and
// one whose files pass what is left is stopped (upload_bounds_test.cpp); what
// is never staged, such as a form part without a name, is still bounded by
// the whole-body limit.
TEST(StoreBodyLimit, QuotaPlus64MiB) {
  E2E_REQUIRE_ENV();
  ServiceOptions o;
  o.env["USER_QUOTA_BYTES"] = "1000";
  // 128 MiB lies above the whole-body limit, so the file limit can't be what stops this upload.
  o.env["MAX_FILE_BYTES"] = std::to_string(128 << 20);
  Service svc(o);
  Client c = svc.client();
  const std::string token = svc.signIn(c, "big").token;
  // The body may exceed the quota by 64 MiB: 1000 + 67108864 = 67109864 bytes.
  const std::size_t limit = 1000 + (64u << 20);

  e2e::RawConnection raw(svc.port());
  // A chunked request declares no length, so the service can't refuse it from the headers and has
  // to count what arrives.
  ASSERT_TRUE(raw.send("POST /api/artifacts HTTP/1.1\r\nHost: quorvel.test\r\nCookie: quorvel_session=" + token +
                       "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
                       "\r\nTransfer-Encoding: chunked\r\n\r\n"));
  // Puts the size in hex in front of the bytes: a piece of 1 MiB is announced as 100000. The zero
  // chunk that would end the body is not sent.
  auto chunk = [](const std::string& bytes) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    return size + bytes + "\r\n";
  };
  // A part with neither a name nor a file name, so its content goes to no file.
  const std::string opening = "--" + kBoundary + "\r\nContent-Disposition: form-data\r\n\r\n";
  ASSERT_TRUE(raw.send(chunk(opening)));
  const std::string piece(1 << 20, 'm');
  // Counts body bytes without the chunk sizes around them. After 64 pieces the total is still
  // below the limit, as the opening is shorter than 1000 bytes, and the 65th crosses it. The
  // service may close earlier; then a send fails and the loop ends.
  for (std::size_t sent = opening.size(); sent <= limit; sent += piece.size())
    if (!raw.send(chunk(piece))) break;
  auto r = raw.readResponse(10s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, errorBody("invalid multipart form: http: request body too large"));
  // The rest of the body is not read, so the connection can't be used for another request.
  EXPECT_EQ(r->header("Connection"), "close");

  EXPECT_EQ(e2e::stagedFiles(svc.dataDir()), std::vector<std::string>{});
  EXPECT_EQ(svc.sql().value("SELECT count(*) FROM artifacts"), "0");
}

}  // namespace
