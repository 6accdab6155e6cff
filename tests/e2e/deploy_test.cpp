// Whole-set deploys against the running service: archive and manifest
// bodies, refused entries, limits, the atomic swap under a reader, crash
// states and their recovery, versions, previews, their hosts and pruning,
// the rules files' warnings in the answer, and the SHA-256 that every upload
// records.
#include <archive.h>
#include <archive_entry.h>
#include <openssl/sha.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "store/journal.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::Client;
using e2e::HeaderList;
using e2e::HttpResponse;
using e2e::Service;
using e2e::ServiceOptions;

// ----------------------------------------------------------- archives

enum class Kind { File, Dir, Symlink, Hardlink, CharDevice, Fifo };

// One archive member. `content` is written only for Kind::File, and `target` is read only for the
// two link kinds. `kind` defaults to File so that a case can list an ordinary file as just a name
// and its bytes.
struct Entry {
  std::string name;
  std::string content;
  Kind kind = Kind::File;
  std::string target;  // links
};

// Ustar: a plain tar whose names are the bytes given, in no encoding.
enum class Format { Tar, TarGz, Zip, Ustar };

// libarchive's write callback. `out` is the string that archiveOf hands to archive_write_open;
// returning the full `n` tells the library that the whole block was taken.
la_ssize_t appendOut(struct archive*, void* out, const void* buf, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

// An archive written by libarchive, entries exactly as given.
std::string archiveOf(const std::vector<Entry>& entries, Format format = Format::Tar) {
  std::string out;
  struct archive* a = archive_write_new();
  if (format == Format::Zip) {
    archive_write_set_format_zip(a);
  } else if (format == Format::Ustar) {
    archive_write_set_format_ustar(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    if (format == Format::TarGz) archive_write_add_filter_gzip(a);
  }
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(a, &out, nullptr, appendOut, nullptr);
  for (const auto& e : entries) {
    struct archive_entry* x = archive_entry_new();
    archive_entry_set_pathname(x, e.name.c_str());
    archive_entry_set_perm(x, 0644);
    switch (e.kind) {
      case Kind::File:
        archive_entry_set_filetype(x, AE_IFREG);
        archive_entry_set_size(x, static_cast<la_int64_t>(e.content.size()));
        break;
      case Kind::Dir: archive_entry_set_filetype(x, AE_IFDIR); break;
      case Kind::Symlink:
        archive_entry_set_filetype(x, AE_IFLNK);
        archive_entry_set_symlink(x, e.target.c_str());
        break;
      case Kind::Hardlink:
        archive_entry_set_filetype(x, AE_IFREG);
        archive_entry_set_hardlink(x, e.target.c_str());
        break;
      case Kind::CharDevice:
        archive_entry_set_filetype(x, AE_IFCHR);
        archive_entry_set_rdev(x, 0x0103);
        break;
      case Kind::Fifo: archive_entry_set_filetype(x, AE_IFIFO); break;
    }
    archive_write_header(a, x);
    if (e.kind == Kind::File && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(x);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

const char* typeOf(Format f) {
  return f == Format::Zip ? "application/zip" : f == Format::TarGz ? "application/gzip" : "application/x-tar";
}

// Lowercase hex, 64 characters, the spelling that manifests, ETags and the sha256 column are
// compared in. Each byte gives its high half first: 0x5e adds hex[5] and hex[14], "5e". The bytes
// are unsigned so that the shift cannot produce a negative index.
std::string sha256(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// ----------------------------------------------------------- forms

const std::string kBoundary = "----deploy-boundary-5e2f";

// One part of a multipart body. With `file` false the part has no filename and is a plain form
// field. Most tests send the manifest that way, but one sends it with a filename, so both shapes
// are exercised.
struct Part {
  std::string name;
  std::string content;
  bool file = true;
};

// Content goes in byte for byte and names are not escaped, so neither may contain the boundary
// line, and a name may hold no quote or line break. File parts share the filename "blob": the path
// under which a file is stored comes from the part's name.
std::string formOf(const std::vector<Part>& parts) {
  std::string b;
  for (const auto& p : parts) {
    b += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.file) b += "; filename=\"blob\"";
    b += "\r\n\r\n" + p.content + "\r\n";
  }
  return b + "--" + kBoundary + "--\r\n";
}

// Hashes the contents that the test claims for each path, not the parts it really sends. Giving
// this different bytes from those in the form is how the missing and mismatching cases are made.
std::string manifestOf(const std::map<std::string, std::string>& files) {
  json::object f;
  for (const auto& [path, content] : files) f[path] = sha256(content);
  return json::serialize(json::object{{"files", f}});
}

// ----------------------------------------------------------- answers and disk

json::value parse(const HttpResponse& r) {
  try {
    return json::parse(r.body);
  } catch (const std::exception&) {
    ADD_FAILURE() << "not JSON: " << r.body;
    return json::value();
  }
}

// The newline belongs to the service's error answers, and the tests compare whole bodies, so it
// has to be here.
std::string errorBody(const std::string& message) { return json::serialize(json::object{{"error", message}}) + "\n"; }

// Returns -1 when the answer has no "deploy" object or no such key. A test that expects 0, as for
// "removed", therefore fails on an absent field instead of passing by accident.
std::int64_t deployNum(const HttpResponse& r, const char* key) {
  auto v = parse(r);
  const auto* d = v.is_object() ? v.as_object().if_contains("deploy") : nullptr;
  return d && d->is_object() && d->as_object().contains(key) ? d->as_object().at(key).as_int64() : -1;
}

// A missing id is recorded as a failure without stopping the test, and the empty string is
// returned. Later requests then go to paths without an id, so the first failure is the one to
// read.
std::string idOf(const HttpResponse& r) {
  auto v = parse(r);
  try {
    return std::string(v.at("artifact").at("id").as_string());
  } catch (const std::exception&) {
    ADD_FAILURE() << "no artifact id in " << r.body;
    return "";
  }
}

// What the staging folders hold (files and deploy trees), as "<instance>/<name>".
std::vector<std::string> staged(const Service& svc) {
  // Looks two levels down, as each instance has a staging folder of its own under tmp. With the
  // error code, a tmp folder that does not exist counts as empty instead of throwing.
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& inst : fs::directory_iterator(fs::path(svc.dataDir()) / "tmp", ec))
    for (const auto& e : fs::directory_iterator(inst.path(), ec))
      out.push_back(inst.path().filename().string() + "/" + e.path().filename().string());
  return out;
}

// Waits for the staging folder to empty: a failed request cleans up as it ends.
bool stagingEmpties(const Service& svc) {
  // Returns as soon as the folder is empty. The sleep is the loop's step, so it runs only between
  // two looks, and five seconds is the longest wait.
  for (auto deadline = Clock::now() + 5s; !staged(svc).empty(); std::this_thread::sleep_for(20ms))
    if (Clock::now() > deadline) return false;
  return true;
}

// lstat does not follow links, so a symbolic link to a shared file would show its own inode. Equal
// numbers thus mean hard links to one file, or a file that was left where it was.
std::uint64_t inode(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Every row of `files` has its file in the artifact folder with its size,
// and the folder holds nothing else.
void expectRowsMatchFiles(Service& svc) {
  // Both maps are keyed "<artifact id>/<path>" with the size as text, so one comparison finds
  // missing files, extra files and wrong sizes. It covers all artifacts of the service, not just
  // the test's own, and must run while no deploy is under way. Kept versions lie outside this root
  // and have no part in it.
  std::map<std::string, std::string> rows, disk;
  for (const auto& r : svc.sql().exec("SELECT artifact_id::text, path, size::text FROM files"))
    rows[*r[0] + "/" + *r[1]] = *r[2];
  const fs::path root = fs::path(svc.dataDir()) / "artifacts";
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) disk[fs::relative(it->path(), root).string()] = std::to_string(it->file_size());
  EXPECT_EQ(rows, disk) << "rows (left) and files on disk (right) differ";
}

// ----------------------------------------------------------- fixture

constexpr std::int64_t kQuota = 4000;

// Runs its tests against a service with tight limits and gives them helpers for sending archives
// and forms. Tests take a fresh user from user(), so one test's bytes do not count against
// another's quota. After each test the staging folder has to become empty, which makes every test
// here also a check that requests clean up after themselves.
class Deploys : public e2e::ServiceSuite<Deploys> {
 public:
  // Limits small enough that bodies of a few kilobytes cross them one at a time. The tests'
  // numbers depend on them: 2000 + 2000 bytes just fill the quota, 1501 bytes are one too many for
  // a file, and a seventh file is one too many for an artifact.
  static ServiceOptions options() {
    ServiceOptions o;
    o.env["USER_QUOTA_BYTES"] = std::to_string(kQuota);
    o.env["MAX_FILE_BYTES"] = "1500";
    o.env["MAX_FILES_PER_ARTIFACT"] = "6";
    o.env["VERSIONS_KEPT"] = "2";
    return o;
  }

 protected:
  void TearDown() override {
    // Skipped when no service was set up. The wait is needed because a request may still be
    // removing its files when its answer has already arrived.
    if (svc_) EXPECT_TRUE(stagingEmpties(*svc_)) << "the staging folder keeps files";
  }

  // The counter gives a new name on each call, "deployer0", then "deployer1", so two calls within
  // a test yield two different owners. It is atomic and shared by the whole suite.
  static Client user() {
    static std::atomic<int> n{0};
    Client c = svc().client();
    svc().signIn(c, "deployer" + std::to_string(n++));
    return c;
  }

  // `f` sets only the Content-Type. The format of the bytes is chosen separately, in the archiveOf
  // call that builds the body.
  static HttpResponse deployArchive(Client& c, const std::string& target, const std::string& body,
                                    Format f = Format::Tar) {
    return c.post(target, body, {{"Content-Type", typeOf(f)}});
  }
  static HttpResponse deployForm(Client& c, const std::string& target, const std::vector<Part>& parts) {
    return c.post(target, formOf(parts), {{"Content-Type", "multipart/form-data; boundary=" + kBoundary}});
  }
  // The label is an artifact id for the current set, or "<id>--v<n>" for one kept version, as in
  // host(id + "--v1").
  static Client host(const std::string& label) { return svc().client(label + "." + svc().baseDomain()); }
  static fs::path folder(const std::string& id) { return fs::path(svc().dataDir()) / "artifacts" / id; }
};

TEST_F(Deploys, EachArchiveFormatReplacesTheWholeSet) {
  for (Format f : {Format::Tar, Format::TarGz, Format::Zip}) {
    SCOPED_TRACE(typeOf(f));
    Client c = user();
    auto made = deployArchive(c, "/api/deploy?name=site",
                              archiveOf({{"./", "", Kind::Dir}, {"./index.html", "<h1>one</h1>"},
                                         {"css/", "", Kind::Dir}, {"css/a.css", "a{}"}, {"old.txt", "old"}},
                                        f),
                              f);
    ASSERT_EQ(made.status, 201) << made.body;
    EXPECT_EQ(deployNum(made, "version"), 1);
    // Five entries make three files: the entries for "./" and "css/" are folders and are not
    // counted. "./index.html" is stored as "index.html", which the later manifest and the root
    // page rely on.
    EXPECT_EQ(deployNum(made, "files"), 3);
    const std::string id = idOf(made);
    EXPECT_EQ(host(id).get("/css/a.css").body, "a{}");

    auto next = deployArchive(c, "/api/artifacts/" + id + "/deploy",
                              archiveOf({{"index.html", "<h1>two</h1>"}, {"css/a.css", "a{}"}, {"new/b.txt", "b"}}, f),
                              f);
    ASSERT_EQ(next.status, 200) << next.body;
    EXPECT_EQ(deployNum(next, "version"), 2);
    EXPECT_EQ(deployNum(next, "files"), 3);
    // An archive brings its whole set, so css/a.css counts as uploaded although its bytes did not
    // change; only manifest deploys reuse. The one file removed is old.txt, which the new archive
    // leaves out.
    EXPECT_EQ(deployNum(next, "uploaded"), 3);
    EXPECT_EQ(deployNum(next, "removed"), 1);
    EXPECT_EQ(parse(next).at("artifact").at("file_count").as_int64(), 3);
    EXPECT_EQ(host(id).get("/").body, "<h1>two</h1>");
    EXPECT_EQ(host(id).get("/new/b.txt").body, "b");
    EXPECT_EQ(host(id).get("/old.txt").status, 404);

    auto manifest = c.get("/api/artifacts/" + id + "/manifest");
    ASSERT_EQ(manifest.status, 200);
    // Compared as parsed values, so spacing and key order do not matter. The sizes are those of
    // the second set: "a{}" is 3 bytes, "<h1>two</h1>" is 4 + 3 + 5 = 12, and "b" is 1.
    EXPECT_EQ(parse(manifest),
              json::parse(R"({"files":{"css/a.css":{"sha256":")" + sha256("a{}") + R"(","size":3},"index.html":{"sha256":")" +
                          sha256("<h1>two</h1>") + R"(","size":12},"new/b.txt":{"sha256":")" + sha256("b") +
                          R"(","size":1}}})"));
  }
  expectRowsMatchFiles(svc());
}

TEST_F(Deploys, RefusedEntriesChangeNothing) {
  Client c = user();
  auto made = deployArchive(c, "/api/deploy?name=keep", archiveOf({{"index.html", "kept"}}));
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = idOf(made);
  struct Case {
    std::vector<Entry> entries;
    std::string message;
  };
  const Case cases[] = {
      {{{"a.txt", "a"}, {"../x", "x"}}, "invalid archive: ../x: path climbs out of the archive"},
      {{{"/etc/x", "x"}}, "invalid archive: /etc/x: absolute path"},
      {{{"link", "", Kind::Symlink, "/etc/passwd"}}, "invalid archive: link: symbolic link"},
      {{{"a.txt", "a"}, {"b.txt", "", Kind::Hardlink, "a.txt"}}, "invalid archive: b.txt: hard link"},
      {{{"dev", "", Kind::CharDevice}}, "invalid archive: dev: character device"},
      {{{"pipe", "", Kind::Fifo}}, "invalid archive: pipe: FIFO"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.message);
    auto r = deployArchive(c, "/api/artifacts/" + id + "/deploy", archiveOf(tc.entries));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, errorBody(tc.message));
  }
  // Colliding after cleaning: the same file twice, a file where a folder is needed.
  for (const auto& entries : {std::vector<Entry>{{"a.txt", "1"}, {"./a.txt", "2"}},
                              std::vector<Entry>{{"a", "1"}, {"a/b", "2"}}}) {
    auto r = deployArchive(c, "/api/artifacts/" + id + "/deploy", archiveOf(entries));
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(r.body.starts_with("{\"error\":\"invalid archive: " + entries[1].name + ": ")) << r.body;
  }
  // Names no stored path can have are refused as an upload's path is, and
  // so are control characters; the answer does not repeat the name.
  struct Named {
    std::string name;
    Format format;
    std::string message;
  };
  const std::string control = "invalid path: contains a control character";
  const Named names[] = {
      {"d/" + std::string(300, 'e'), Format::Tar, "invalid path: an element is longer than 255 bytes"},
      {"d/" + std::string(300, 'e'), Format::Zip, "invalid path: an element is longer than 255 bytes"},
      {"caf\xe9.html", Format::Ustar, "invalid path: not valid UTF-8"},
      {"\x1b[2J.html", Format::Tar, control},
      {"two\nlines.txt", Format::Zip, control},
      {"del\x7f", Format::TarGz, control},
  };
  for (const auto& n : names) {
    SCOPED_TRACE(n.message + " in " + typeOf(n.format));
    auto r = deployArchive(c, "/api/artifacts/" + id + "/deploy", archiveOf({{"index.html", "new"}, {n.name, "x"}}, n.format),
                           n.format);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, errorBody(n.message));
  }
  EXPECT_EQ(host(id).get("/").body, "kept");
  EXPECT_EQ(svc().sql().value("SELECT version::text FROM artifacts WHERE id = $1", {id}), "1");
}

TEST_F(Deploys, ManifestDeploysReuseSendAndRefuse) {
  Client c = user();
  const std::map<std::string, std::string> v1 = {{"index.html", "home"}, {"big.bin", std::string(1000, 'x')}};
  auto made = deployForm(c, "/api/deploy?name=m", {{"index.html", v1.at("index.html")}, {"big.bin", v1.at("big.bin")}});
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = idOf(made);
  // Taken before the next deploy, to tell a file that was reused on disk from one that was written
  // again with the same bytes.
  const auto bigInode = inode(folder(id) / "big.bin");

  // Only the changed file is sent; the unchanged one is the same file on disk.
  auto changed = deployForm(c, "/api/artifacts/" + id + "/deploy",
                            {{"manifest", manifestOf({{"index.html", "home 2"}, {"big.bin", v1.at("big.bin")}}), false},
                             {"index.html", "home 2"}});
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(deployNum(changed, "uploaded"), 1);
  EXPECT_EQ(deployNum(changed, "reused"), 1);
  EXPECT_EQ(deployNum(changed, "removed"), 0);
  EXPECT_EQ(inode(folder(id) / "big.bin"), bigInode);
  EXPECT_EQ(host(id).get("/").body, "home 2");

  // A manifest alone: a file dropped, the rest kept.
  auto dropped = deployForm(c, "/api/artifacts/" + id + "/deploy",
                            {{"manifest", manifestOf({{"big.bin", v1.at("big.bin")}})}});
  ASSERT_EQ(dropped.status, 200) << dropped.body;
  // No file part was sent, only the manifest. big.bin is found by its hash in the current set, and
  // index.html goes because the manifest does not list it.
  EXPECT_EQ(deployNum(dropped, "reused"), 1);
  EXPECT_EQ(deployNum(dropped, "removed"), 1);
  EXPECT_EQ(host(id).get("/").status, 404);

  // Paths whose bytes the service does not have, and parts that lie about theirs.
  auto missing = deployForm(c, "/api/artifacts/" + id + "/deploy",
                            {{"manifest", manifestOf({{"big.bin", "other bytes"}, {"a.txt", "a"}, {"z.txt", "z"}}), false},
                             {"z.txt", "z"}});
  // big.bin is on disk, but with other bytes than the manifest's hash asks for, so it is as
  // missing as a.txt, which was never stored. z.txt came with the request and is not listed. The
  // answer gives the paths in sorted order.
  EXPECT_EQ(missing.status, 409);
  EXPECT_EQ(missing.body, R"({"error":"missing files","missing":["a.txt","big.bin"]})"
                          "\n");
  auto lying = deployForm(c, "/api/artifacts/" + id + "/deploy",
                          {{"manifest", manifestOf({{"z.txt", "z"}}), false}, {"z.txt", "not z"}});
  // The part carries "not z" while the manifest has the hash of "z". This is a 400, as the request
  // contradicts itself, whereas the 409 above tells the client what to send.
  EXPECT_EQ(lying.status, 400);
  EXPECT_EQ(lying.body, errorBody("file \"z.txt\" does not match its manifest hash"));
  // The set is still the one the manifest-only deploy left, so neither refused request changed the
  // rows.
  EXPECT_EQ(svc().sql().value("SELECT string_agg(path, ',') FROM files WHERE artifact_id = $1", {id}), "big.bin");
}

TEST_F(Deploys, LimitsRefuseWithNothingStaged) {
  Client c = user();
  auto made = deployArchive(c, "/api/deploy?name=l", archiveOf({{"a.txt", std::string(1000, 'a')}}));
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = idOf(made);
  // Another artifact of the owner takes 2000 bytes: this one may grow to 2000, not past it.
  ASSERT_EQ(deployArchive(c, "/api/deploy?name=other", archiveOf({{"b", std::string(1000, 'b')}, {"c", std::string(1000, 'c')}})).status, 201);

  const std::string target = "/api/artifacts/" + id + "/deploy";
  auto fits = deployArchive(c, target, archiveOf({{"x", std::string(1000, 'x')}, {"y", std::string(1000, 'y')}}));
  // The replaced set does not count against the quota. The other artifact's 2000 bytes and the new
  // 2000 make exactly 4000; with the old 1000 added it would be 5000 and refused.
  EXPECT_EQ(fits.status, 200) << fits.body;
  auto over = deployArchive(c, target, archiveOf({{"x", std::string(1000, 'x')}, {"y", std::string(1001, 'y')}}), Format::TarGz);
  // One byte more than the case that fits: 2000 + 1000 + 1001 = 4001.
  EXPECT_EQ(over.status, 413) << over.body;
  EXPECT_TRUE(over.body.starts_with("{\"error\":\"storage quota exceeded: ")) << over.body;
  auto overByManifest = deployForm(c, target, {{"manifest", manifestOf({{"x", std::string(1000, 'x')}, {"z", std::string(1001, 'z')}}), false},
                                               {"z", std::string(1001, 'z')}});
  // x is already stored and only z is sent, yet the total is again 4001: reused bytes count
  // towards the quota like sent ones.
  EXPECT_EQ(overByManifest.status, 413) << overByManifest.body;
  // One byte each, so the number of files is the only limit they can reach.
  std::vector<Entry> seven;
  for (int i = 0; i < 7; ++i) seven.push_back({"f" + std::to_string(i), "f"});
  auto many = deployArchive(c, target, archiveOf(seven, Format::Zip), Format::Zip);
  EXPECT_EQ(many.status, 413);
  EXPECT_EQ(many.body, errorBody("too many files in this artifact (limit 6)"));
  auto large = deployArchive(c, target, archiveOf({{"huge", std::string(1501, 'h')}}));
  // 1501 bytes would fit in the 2000 that are left of the quota, so the refusal comes from the
  // limit on a single file. It is answered with 400, while the quota and file count limits answer
  // 413.
  EXPECT_EQ(large.status, 400);
  EXPECT_EQ(large.body, errorBody("file \"huge\" exceeds MAX_FILE_BYTES (1.5 KB)"));

  // What is served is still the last deploy that fitted, x and y, after four refusals.
  EXPECT_EQ(host(id).get("/y").body, std::string(1000, 'y'));
  EXPECT_EQ(svc().sql().value("SELECT count(*) FROM files WHERE artifact_id = $1", {id}), "2");
  EXPECT_TRUE(stagingEmpties(svc()));
}

TEST_F(Deploys, AReaderNeverSeesAMixOrANotFound) {
  Client c = user();
  // Each file's text carries the number of its deploy, so one answer is enough for the reader to
  // tell which set it came from.
  auto body = [](int n) {
    const std::string v = "version " + std::to_string(n);
    return archiveOf({{"a.txt", "a " + v}, {"b.txt", "b " + v}, {"index.html", v}});
  };
  auto made = deployArchive(c, "/api/deploy?name=swap", body(0));
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = idOf(made);
  std::atomic<bool> done{false};
  // A plain vector will do: only the reader thread adds to it, and the test looks at it after
  // join().
  std::vector<std::string> faults;
  std::atomic<int> reads{0};
  std::thread reader([&] {
    Client h = host(id);
    // One counter for both files. Once a.txt has shown version 7, b.txt may not show 6, so files
    // from two different sets are caught as well as a single file going back.
    int last = 0;
    while (!done) {
      for (const char* f : {"a", "b"}) {
        auto r = h.get(std::string("/") + f + ".txt");
        const std::string prefix = std::string(f) + " version ";
        // Stays -1 for a status other than 200 or a foreign body. As `last` starts at 0 and never
        // falls, -1 is below it and such an answer is recorded. For "a version 12" the prefix is
        // "a version " and `seen` becomes 12.
        int seen = -1;
        if (r.status == 200 && r.body.starts_with(prefix)) seen = std::stoi(r.body.substr(prefix.size()));
        // Each answer is one version's whole file, and versions never go back.
        if (seen < last) faults.push_back(std::to_string(r.status) + " " + r.body);
        last = std::max(last, seen);
        ++reads;
      }
    }
  });
  for (int n = 1; n <= 50; ++n) {
    auto r = deployArchive(c, "/api/artifacts/" + id + "/deploy", body(n));
    ASSERT_EQ(r.status, 200) << r.body;
  }
  done = true;
  reader.join();
  EXPECT_EQ(faults, std::vector<std::string>{});
  // An empty fault list would mean nothing had the reader barely run, so it must have made more
  // reads than there were deploys.
  EXPECT_GT(reads.load(), 50);
  EXPECT_EQ(host(id).get("/b.txt").body, "b version 50");
}

// Sets a stored file's modification time, as an old version's files have it.
void setModified(const fs::path& file, std::time_t t) {
  const struct timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

// A restored file's bytes arrived before those it replaces: a browser that
// revalidates by date must still be sent them, and files mode has no other
// validator. A file whose bytes the restore leaves as they were keeps its time.
TEST_F(Deploys, RestoredFilesAreNewerThanWhatTheyReplace) {
  Client c = user();
  auto made = deployArchive(c, "/api/deploy?name=dates", archiveOf({{"page.txt", "first"}, {"same.txt", "same"}}));
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = idOf(made);
  constexpr std::time_t k2020 = 1577836800, k2021 = 1609459200;
  setModified(folder(id) / "page.txt", k2020);
  setModified(folder(id) / "same.txt", k2020);
  auto second = deployArchive(c, "/api/artifacts/" + id + "/deploy",
                              archiveOf({{"page.txt", "second"}, {"same.txt", "same"}}));
  ASSERT_EQ(second.status, 200) << second.body;
  setModified(folder(id) / "page.txt", k2021);
  auto seen = host(id).get("/page.txt");
  ASSERT_EQ(seen.body, "second");
  ASSERT_EQ(seen.header("Last-Modified"), "Fri, 01 Jan 2021 00:00:00 GMT");
  ASSERT_EQ(host(id).get("/same.txt").header("Last-Modified"), "Wed, 01 Jan 2020 00:00:00 GMT");

  auto restored = c.post("/api/artifacts/" + id + "/versions/1/restore", "");
  ASSERT_EQ(restored.status, 200) << restored.body;
  auto reload = host(id).get("/page.txt", {{"If-Modified-Since", "Fri, 01 Jan 2021 00:00:00 GMT"}});
  EXPECT_EQ(reload.status, 200);
  EXPECT_EQ(reload.body, "first");
  EXPECT_FALSE(reload.has("ETag"));
  ASSERT_TRUE(reload.has("Last-Modified"));
  EXPECT_NE(reload.header("Last-Modified"), "Fri, 01 Jan 2021 00:00:00 GMT");
  EXPECT_EQ(host(id).get("/page.txt", {{"If-Modified-Since", *reload.header("Last-Modified")}}).status, 304);
  EXPECT_EQ(host(id).get("/same.txt").header("Last-Modified"), "Wed, 01 Jan 2020 00:00:00 GMT");
  // The version replaced keeps its bytes.
  EXPECT_EQ(host(id + "--v2").get("/page.txt").body, "second");

  // A deploy after the restore takes the restored file over with its new time.
  auto third = deployArchive(c, "/api/artifacts/" + id + "/deploy",
                             archiveOf({{"page.txt", "first"}, {"same.txt", "same"}, {"new.txt", "new"}}));
  ASSERT_EQ(third.status, 200) << third.body;
  EXPECT_EQ(host(id).get("/page.txt").header("Last-Modified"), reload.header("Last-Modified"));
}

TEST_F(Deploys, VersionsAreListedServedRestoredAndPruned) {
  Client c = user();
  auto made = deployArchive(c, "/api/deploy?name=v", archiveOf({{"index.html", "v1"}, {"same.txt", "same"}}));
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = idOf(made);
  for (int n = 2; n <= 3; ++n)
    ASSERT_EQ(deployArchive(c, "/api/artifacts/" + id + "/deploy",
                            archiveOf({{"index.html", "v" + std::to_string(n)}, {"same.txt", "same"}})).status, 200);
  // Unchanged files are shared between versions.
  EXPECT_EQ(inode(fs::path(svc().dataDir()) / "versions" / id / "1" / "same.txt"), inode(folder(id) / "same.txt"));

  // Writes each version as "<number>:<files>", with a star after the number of the current one:
  // "3*:2" is version 3, current, with two files. The service's order, newest first, is kept and
  // checked too.
  auto list = [&] {
    std::vector<std::string> out;
    const json::value answer = parse(c.get("/api/artifacts/" + id + "/versions"));
    for (const auto& v : answer.at("versions").as_array())
      out.push_back(std::to_string(v.at("version").as_int64()) + (v.at("current").as_bool() ? "*" : "") + ":" +
                    std::to_string(v.at("file_count").as_int64()));
    return out;
  };
  // VERSIONS_KEPT=2 counts versions besides the current one, so three are listed here and nothing
  // has been pruned yet.
  EXPECT_EQ(list(), (std::vector<std::string>{"3*:2", "2:2", "1:2"}));
  EXPECT_EQ(host(id + "--v1").get("/").body, "v1");
  EXPECT_EQ(host(id + "--v3").get("/").body, "v3");
  EXPECT_EQ(host(id + "--v9").get("/").status, 404);

  // A preview is a version beside the current one; a restore publishes it.
  auto preview = deployArchive(c, "/api/artifacts/" + id + "/deploy?preview=1", archiveOf({{"index.html", "v4"}}));
  ASSERT_EQ(preview.status, 200) << preview.body;
  // The preview takes the next number, though the site goes on serving version 3. It also counts
  // as one of the two kept versions, which pushes version 1 out.
  EXPECT_EQ(deployNum(preview, "version"), 4);
  EXPECT_EQ(host(id).get("/").body, "v3");
  EXPECT_EQ(host(id + "--v4").get("/").body, "v4");
  // VERSIONS_KEPT=2: version 1 went.
  EXPECT_EQ(list(), (std::vector<std::string>{"4:1", "3*:2", "2:2"}));
  EXPECT_EQ(host(id + "--v1").get("/").status, 404);
  EXPECT_FALSE(fs::exists(fs::path(svc().dataDir()) / "versions" / id / "1"));

  auto restored = c.post("/api/artifacts/" + id + "/versions/2/restore", "");
  ASSERT_EQ(restored.status, 200) << restored.body;
  // A restore does not go back to number 2 but publishes its files as a new version, 5. The kept
  // two are then 4 and 3, so version 2 itself is pruned and restoring it again finds nothing.
  EXPECT_EQ(deployNum(restored, "version"), 5);
  EXPECT_EQ(host(id).get("/").body, "v2");
  EXPECT_EQ(list(), (std::vector<std::string>{"5*:2", "4:1", "3:2"}));
  EXPECT_EQ(c.post("/api/artifacts/" + id + "/versions/2/restore", "").body, errorBody("version not found"));

  // Single-file changes alter the current version in place, and no kept one.
  auto added = c.post("/api/artifacts/" + id + "/files?path=same.txt", "changed", {{"Content-Type", "text/plain"}});
  ASSERT_EQ(added.status, 200) << added.body;
  // Versions can share a file on disk, as the inode check above shows. Writing new bytes into such
  // a file would change the kept versions too, so the upload has to put a separate file in its
  // place.
  EXPECT_EQ(host(id + "--v3").get("/same.txt").body, "same");
  EXPECT_EQ(host(id).get("/same.txt").body, "changed");
  // Same number and same file count: the upload replaced a file in version 5 and made no new
  // version.
  EXPECT_EQ(list().front(), "5*:2");
  expectRowsMatchFiles(svc());

  // The artifact's deletion takes its versions along.
  ASSERT_EQ(c.del("/api/artifacts/" + id).status, 200);
  EXPECT_FALSE(fs::exists(fs::path(svc().dataDir()) / "versions" / id));
}

TEST_F(Deploys, AKeptVersionsHostUsesItsOwnFileListInSiteMode) {
  Client c = user();
  auto made = deployArchive(c, "/api/deploy?name=s", archiveOf({{"index.html", "one"}, {"extra.html", "x"}}));
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = idOf(made);
  ASSERT_EQ(deployArchive(c, "/api/artifacts/" + id + "/deploy", archiveOf({{"index.html", "two"}})).status, 200);
  ASSERT_EQ(c.request("PUT", "/api/artifacts/" + id + "/settings", {{"Content-Type", "application/json"}},
                      R"({"site": true})").status, 200);
  // Clean URLs and validators come from version 1's own files, not the current set's.
  auto extra = host(id + "--v1").get("/extra");
  EXPECT_EQ(extra.status, 200);
  EXPECT_EQ(extra.body, "x");
  // The validator is the quoted SHA-256 of the file served. Both versions have an index.html, so a
  // lookup in the current set's rows would give the hash of "two" here.
  EXPECT_EQ(host(id + "--v1").get("/").header("ETag"), "\"" + sha256("one") + "\"");
  EXPECT_EQ(host(id).get("/extra").status, 404);
  EXPECT_EQ(host(id).get("/").header("ETag"), "\"" + sha256("two") + "\"");
}

TEST_F(Deploys, TheAnswerCarriesTheRulesFilesWarnings) {
  Client c = user();
  // Reads the list with at(), which throws when the key is absent. A deploy without warnings
  // therefore has to answer with an empty list, not leave it out.
  auto warnings = [](const HttpResponse& r) {
    std::vector<std::string> out;
    const json::value v = parse(r);
    for (const auto& w : v.at("deploy").at("warnings").as_array()) out.emplace_back(w.as_string());
    return out;
  };
  // The line numbers count from 1 in the files below: "nonsense" is the second line of _redirects,
  // and Set-Cookie is the third of _headers, after the path and X-Team.
  const std::vector<std::string> both = {"_redirects line 2: expected \"from to [status]\"",
                                         "_headers line 3: Set-Cookie cannot be set here"};
  const std::vector<Entry> rulesSet = {{"index.html", "home"},
                                       {"new.html", "new"},
                                       {"_redirects", "/old /new.html 301\nnonsense\n"},
                                       {"_headers", "/*\n  X-Team: web\n  Set-Cookie: a=b\n"}};
  auto made = deployArchive(c, "/api/deploy?name=rules", archiveOf(rulesSet));
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = idOf(made);
  EXPECT_EQ(warnings(made), both);

  // The lines that parse still apply.
  ASSERT_EQ(c.request("PUT", "/api/artifacts/" + id + "/settings", {{"Content-Type", "application/json"}},
                      R"({"site": true})").status, 200);
  // Site mode was turned on after the deploy and nothing was deployed since, so the rules of a set
  // that is already published take effect with the setting.
  auto moved = host(id).get("/old");
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.header("Location"), "/new.html");
  auto page = host(id).get("/");
  EXPECT_EQ(page.header("X-Team"), "web");
  EXPECT_FALSE(page.has("Set-Cookie"));

  // Each deploy reports its own version's files: none, a restore's, a preview's.
  auto clean = deployArchive(c, "/api/artifacts/" + id + "/deploy", archiveOf({{"index.html", "plain"}}));
  ASSERT_EQ(clean.status, 200) << clean.body;
  EXPECT_EQ(warnings(clean), std::vector<std::string>{});
  auto restored = c.post("/api/artifacts/" + id + "/versions/1/restore", "");
  ASSERT_EQ(restored.status, 200) << restored.body;
  // The warnings come from the files of the version being restored, although the set it replaces
  // had no rules files.
  EXPECT_EQ(warnings(restored), both);
  auto preview = deployArchive(c, "/api/artifacts/" + id + "/deploy?preview=1",
                               archiveOf({{"index.html", "p"}, {"_redirects", "/a /b 999\n"}}));
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_EQ(warnings(preview),
            std::vector<std::string>{"_redirects line 1: status must be 301, 302, 303, 307, 308, 200 or 404"});
}

TEST_F(Deploys, TokensAndOwnersOnTheNewRoutes) {
  Client c = user();
  auto token = parse(c.postJSON("/api/tokens", "{}")).at("secret").as_string();
  // Has no session cookie, so what it may do rests on the bearer header alone.
  Client bare = svc().client();
  const HeaderList bearer = {{"Authorization", "Bearer " + std::string(token)}, {"Content-Type", "application/x-tar"}};
  auto made = bare.post("/api/deploy?name=t", archiveOf({{"index.html", "t"}}), bearer);
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = idOf(made);
  EXPECT_EQ(bare.post("/api/artifacts/" + id + "/deploy", archiveOf({{"index.html", "t2"}}), bearer).status, 200);
  EXPECT_EQ(bare.get("/api/artifacts/" + id + "/manifest", bearer).status, 200);
  EXPECT_EQ(bare.get("/api/artifacts/" + id + "/versions", bearer).status, 200);
  EXPECT_EQ(bare.post("/api/artifacts/" + id + "/versions/1/restore", "", bearer).status, 200);
  // The second deploy published "t2". Seeing "t" again shows that the restore made with the token
  // really took effect.
  EXPECT_EQ(host(id).get("/").body, "t");
  // Another user, and nobody, reach none of it.
  Client other = user();
  // A signed-in stranger is told that the artifact is not found, while a client that is not signed
  // in gets 401.
  EXPECT_EQ(other.post("/api/artifacts/" + id + "/deploy", archiveOf({{"x", "x"}}), {{"Content-Type", "application/x-tar"}}).body,
            errorBody("artifact not found"));
  EXPECT_EQ(other.get("/api/artifacts/" + id + "/manifest").status, 404);
  EXPECT_EQ(other.post("/api/artifacts/" + id + "/versions/1/restore", "").status, 404);
  EXPECT_EQ(svc().client().get("/api/artifacts/" + id + "/versions").status, 401);
}

TEST_F(Deploys, EveryUploadRecordsItsHash) {
  Client c = user();
  auto r = c.post("/api/artifacts", formOf({{"a.txt", "alpha"}}), {{"Content-Type", "multipart/form-data; boundary=" + kBoundary}});
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string id = idOf(r);
  ASSERT_EQ(c.post("/api/artifacts/" + id + "/files?path=b.txt", "beta", {{"Content-Type", "text/plain"}}).status, 200);
  // One file came in a form that created the artifact, the other as a raw body added later.
  // Neither went through a deploy, and both rows must have their hash.
  EXPECT_EQ(svc().sql().exec("SELECT path, sha256 FROM files WHERE artifact_id = $1 ORDER BY path", {id}),
            (std::vector<e2e::SqlRow>{{"a.txt", sha256("alpha")}, {"b.txt", sha256("beta")}}));
}

// ----------------------------------------------------------- restarts

// A user with one deployed artifact "old" (index.html, keep.txt) in its own service.
struct Deployed {
  // Stands before `c` because members are initialised in the order of their declaration, and `c`
  // is made from this service.
  Service svc;
  Client c;
  std::string id;
  explicit Deployed(ServiceOptions o = {}) : svc(std::move(o)), c(svc.client()) {
    svc.signIn(c, "crash");
    auto r = c.post("/api/deploy?name=c", archiveOf({{"index.html", "old"}, {"keep.txt", "keep"}}),
                    {{"Content-Type", "application/x-tar"}});
    // An EXPECT, as googletest's ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_EQ(r.status, 201) << r.body;
    id = idOf(r);
  }
  fs::path data() const { return svc.dataDir(); }
  fs::path dir() const { return data() / "artifacts" / id; }
};

// The states a deploy goes through, made directly (a kill cannot be timed
// between two renames) as an instance whose lease lapsed leaves them: its
// placement row, the new tree built, swapped or not, its transaction
// committed or not. Once recovered the artifact is all old or all new, its
// rows and files agree, and the dead instance's staging folder is gone.
TEST(DeployCrash, RecoveryFinishesOrUndoes) {
  E2E_REQUIRE_ENV();
  struct Case {
    const char* name;
    bool committed, swapped;
  };
  for (const Case tc : {Case{"before the commit", false, false}, Case{"swapped, not committed", false, true},
                        Case{"committed, not swapped", true, false}, Case{"committed and swapped", true, true}}) {
    SCOPED_TRACE(tc.name);
    // A new service and database state for each case, so the counts of placements and staged files
    // below start from nothing.
    Deployed d;
    e2e::Sql& sql = d.svc.sql();
    // The lease ended an hour ago, so the row stands for an instance that is gone and whose work
    // others may take over.
    const std::string dead =
        *sql.value("INSERT INTO instances(lease_until) VALUES (now() - interval '1 hour') RETURNING id");
    const std::string t = "tmp/" + dead + "/";
    const fs::path next = d.data() / (t + "tree-1");
    fs::create_directories(next);
    // A deploy's new tree carries the sticky bit until it is settled.
    fs::permissions(next, fs::perms::sticky_bit, fs::perm_options::add);
    std::ofstream(next / "index.html") << "new";
    std::ofstream(d.data() / (t + "ar-1")) << "staged";
    // Paths in the record are relative to the data folder. Next is the new tree, and Aside is
    // where the old one ends up once the deploy is kept: the last check reads keep.txt through
    // version 1's host.
    store::PlacementRecord r;
    r.Kind = store::kPlaceSwap;
    r.Folder = "artifacts/" + d.id;
    r.Swap.Next = t + "tree-1";
    r.Swap.Held = t + "held-1";
    r.Swap.Aside = "versions/" + d.id + "/1";
    r.Swap.Old = true;
    r.Swap.Staged = {t + "ar-1"};
    std::string xid;
    sql.exec("BEGIN");
    // Asking for the id gives the transaction one even if it writes nothing, so the rolled-back
    // cases have an id too. PostgreSQL can later tell from it whether the transaction committed.
    xid = *sql.value("SELECT txid_current()::text");
    if (tc.committed) {
      // What the deploy's transaction wrote.
      sql.exec("INSERT INTO version_files SELECT artifact_id, 1, path, size, content_type, sha256 FROM files WHERE artifact_id = $1", {d.id});
      // The old set's rows have just been copied as version 1. The row that replaces them has size
      // 3, the length of the "new" written to the tree, so that rows and disk agree after
      // recovery.
      sql.exec("DELETE FROM files WHERE artifact_id = $1", {d.id});
      sql.exec("INSERT INTO files(artifact_id, path, size, content_type) VALUES ($1, 'index.html', 3, 'text/html')", {d.id});
      sql.exec("UPDATE artifacts SET version = 2 WHERE id = $1", {d.id});
      sql.exec("INSERT INTO artifact_versions(artifact_id, version, file_count, size_bytes) VALUES ($1, 2, 1, 3)", {d.id});
      sql.exec("COMMIT");
    } else {
      sql.exec("ROLLBACK");
    }
    // Stopped before the folders are exchanged and the placement is recorded, so that the next
    // start() is what meets this state.
    ASSERT_EQ(d.svc.stop(), 0);
    if (tc.swapped) {
      // Three renames exchange the two folders, as the swap would leave them: the new tree in the
      // artifact's place and the old one under the tree-1 name. "hold" is the test's own passing
      // name, not the record's "held-1".
      fs::rename(d.dir(), d.data() / (t + "hold"));
      fs::rename(next, d.dir());
      fs::rename(d.data() / (t + "hold"), next);
    }
    // Inserted outside the transaction above, since a rollback would take the row along. Its id is
    // part of the log line waited for below.
    const std::string row =
        *sql.value("INSERT INTO placements(instance_id, artifact_id, xid, record) VALUES ($1, $2, $3, $4) RETURNING id",
                   {dead, d.id, xid, store::encodePlacementRecord(r)});
    d.svc.start();
    ASSERT_TRUE(d.svc.waitForLine("recovery: placement " + row + " of artifact " + d.id + ": " +
                                      (tc.committed ? "kept" : "undone"),
                                  20s))
        << d.svc.log();
    ASSERT_TRUE(d.svc.waitForLine("recovery: staging folder of instance " + dead + " removed", 20s)) << d.svc.log();
    Client h = d.svc.client(d.id + "." + d.svc.baseDomain());
    // The commit decides, not the position of the folders. Swapped but not committed has to be
    // swapped back to "old"; committed but not swapped has to be finished to "new".
    EXPECT_EQ(h.get("/").body, tc.committed ? "new" : "old");
    EXPECT_EQ(h.get("/keep.txt").status, tc.committed ? 404 : 200);
    EXPECT_EQ(staged(d.svc), std::vector<std::string>{});
    EXPECT_EQ(sql.value("SELECT count(*) FROM placements"), "0");
    expectRowsMatchFiles(d.svc);
    struct stat st {};
    ASSERT_EQ(::lstat(d.dir().c_str(), &st), 0);
    // The sticky bit marks a tree that is not settled. It was set on the new tree above, so
    // recovery has to clear it where that tree becomes the artifact's folder.
    EXPECT_EQ(st.st_mode & S_ISVTX, 0u);
    if (tc.committed) EXPECT_EQ(d.svc.client(d.id + "--v1." + d.svc.baseDomain()).get("/keep.txt").body, "keep");
  }
}

// A real kill while the deploy waits for its rows: before its commit the
// new tree already stands beside the old one.
TEST(DeployCrash, KilledBeforeTheCommit) {
  E2E_REQUIRE_ENV();
  Deployed d;
  e2e::Sql lock(d.svc.databaseURL());
  lock.exec("BEGIN");
  lock.exec("SELECT 1 FROM artifacts WHERE id = $1 FOR UPDATE", {d.id});
  std::thread deploy([&] {
    Client u = d.svc.client();
    u.setCookie("quorvel_session", *d.c.cookie("quorvel_session"));
    u.timeout = 20s;
    try {
      u.post("/api/artifacts/" + d.id + "/deploy", archiveOf({{"index.html", "new"}}), {{"Content-Type", "application/x-tar"}});
    } catch (const std::exception&) {
      // The service is killed under it.
    }
  });
  // The archive is staged, and the deploy waits for the artifact's lock.
  for (auto deadline = Clock::now() + 10s; staged(d.svc).empty() && Clock::now() < deadline;) std::this_thread::sleep_for(5ms);
  // PostgreSQL shows the deploy's statement waiting for the lock held above.
  const auto waitingForLock = [&] {
    return d.svc.sql().value(
               "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'") !=
           "0";
  };
  for (auto deadline = Clock::now() + 10s; !waitingForLock() && Clock::now() < deadline;) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(waitingForLock()) << d.svc.log();
  d.svc.signal(SIGKILL);
  ASSERT_EQ(d.svc.waitExit(10s), 128 + SIGKILL);
  deploy.join();
  lock.exec("ROLLBACK");
  d.svc.start();
  EXPECT_EQ(d.svc.client(d.id + "." + d.svc.baseDomain()).get("/").body, "old");
  expectRowsMatchFiles(d.svc);
  // A kill before the record is written leaves at most what the archive was
  // read into (staged files, or the tree it was written into), unrecorded,
  // in the killed instance's own folder.
  EXPECT_EQ(d.svc.sql().value("SELECT count(*) FROM placements"), "0");
  for (const auto& f : staged(d.svc)) {
    const std::string name = fs::path(f).filename().string();
    EXPECT_TRUE(name.starts_with("ar-") || name.starts_with("tree-")) << f;
  }
}

TEST(DeployCrash, HashesOfOlderFilesAreFilledAtStart) {
  E2E_REQUIRE_ENV();
  Deployed d;
  // Makes the rows look as if they were written before hashes were recorded.
  d.svc.sql().exec("UPDATE files SET sha256 = NULL WHERE artifact_id = $1", {d.id});
  ASSERT_EQ(d.svc.stop(), 0);
  d.svc.start();
  const std::string q = "SELECT count(*) FROM files WHERE sha256 IS NULL";
  // The hashes may still be missing when start() returns, so this polls for up to ten seconds. If
  // time runs out, the comparison below fails and shows which rows lack theirs.
  for (auto deadline = Clock::now() + 10s; d.svc.sql().value(q) != "0" && Clock::now() < deadline;)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(d.svc.sql().exec("SELECT path, sha256 FROM files ORDER BY path"),
            (std::vector<e2e::SqlRow>{{"index.html", sha256("old")}, {"keep.txt", sha256("keep")}}));
}

}  // namespace
