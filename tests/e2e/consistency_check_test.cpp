// The administrators' consistency check against the running service: the
// rows and the data folder disagreeing in every way a restore can leave
// them, what repair removes and what it leaves, artifacts whose change is in
// progress elsewhere, and who may run it with which body.
#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <tuple>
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

const std::string kBoundary = "----check-boundary-91c3";

// A deploy form: one file part per path.
HttpResponse deploy(Client& c, const std::string& target, const std::map<std::string, std::string>& files) {
  std::string b;
  for (const auto& [path, content] : files)
    b += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + path + "\"; filename=\"blob\"\r\n\r\n" +
         content + "\r\n";
  b += "--" + kBoundary + "--\r\n";
  return c.post(target, b, {{"Content-Type", "multipart/form-data; boundary=" + kBoundary}});
}

json::value parse(const HttpResponse& r) {
  try {
    return json::parse(r.body);
  } catch (const std::exception&) {
    ADD_FAILURE() << "not JSON: " << r.body;
    return json::value();
  }
}

std::string str(const json::value& v) { return std::string(v.as_string()); }

// (artifact, kind, detail), sorted: the check's order is its own business.
using Problem = std::tuple<std::string, std::string, std::string>;
using Problems = std::multiset<Problem>;

Problems problems(const json::value& list) {
  Problems out;
  for (const auto& p : list.as_array()) {
    EXPECT_EQ(p.as_object().size(), 3u) << json::serialize(p);
    out.emplace(str(p.at("artifact")), str(p.at("kind")), str(p.at("detail")));
  }
  return out;
}

struct Report {
  std::int64_t checked = -1;
  Problems found, repaired;
};

Report check(Client& admin, const std::string& body = "") {
  auto r = body.empty() ? admin.post("/api/admin/check", "") : admin.postJSON("/api/admin/check", body);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  const auto v = parse(r);
  if (!v.is_object()) return {};
  return Report{v.at("artifacts_checked").as_int64(), problems(v.at("problems")), problems(v.at("repaired"))};
}

std::string createdID(const HttpResponse& r) {
  EXPECT_EQ(r.status, 201) << r.body;
  return str(parse(r).at("artifact").at("id"));
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

class ConsistencyCheck : public e2e::ServiceSuite<ConsistencyCheck> {
 public:
  static ServiceOptions options() {
    ServiceOptions o;
    o.env["VERSIONS_KEPT"] = "3";
    return o;
  }

 protected:
  static Client admin() {
    static int n = 0;
    Client c = svc().client();
    svc().signIn(c, "checker" + std::to_string(n++), /*admin=*/true);
    return c;
  }
  static fs::path data() { return fs::path(svc().dataDir()); }
  static fs::path folder(const std::string& id) { return data() / "artifacts" / id; }
  static fs::path version(const std::string& id, int n) { return data() / "versions" / id / std::to_string(n); }
  static std::string keptRows(const std::string& id) {
    const auto list = svc().sql().value(
        "SELECT string_agg(version::text, ',' ORDER BY version) FROM artifact_versions WHERE artifact_id = $1", {id});
    return list.value_or("");
  }
  // Every test starts from an agreeing store: artifacts of other tests are removed.
  void SetUp() override {
    ServiceSuite::SetUp();
    svc().sql().exec("DELETE FROM placements");
    svc().sql().exec("DELETE FROM artifacts");
    std::error_code ec;
    fs::remove_all(data() / "artifacts", ec);
    fs::remove_all(data() / "versions", ec);
  }
};

TEST_F(ConsistencyCheck, FindsEachDisagreementAndRepairsWhatItMay) {
  Client c = admin();
  // a: three deploys, so versions 1 and 2 are kept; b and gone: one each.
  const std::string a = createdID(deploy(c, "/api/deploy?name=a", {{"index.html", "one"}, {"same.txt", "same"}}));
  ASSERT_EQ(deploy(c, "/api/artifacts/" + a + "/deploy", {{"index.html", "two"}, {"same.txt", "same"}}).status, 200);
  ASSERT_EQ(deploy(c, "/api/artifacts/" + a + "/deploy", {{"index.html", "three!"}, {"same.txt", "same"}}).status, 200);
  const std::string b = createdID(deploy(c, "/api/deploy?name=b", {{"b.txt", "bbb"}, {"css/lost.css", "x{}"}}));
  const std::string gone = createdID(deploy(c, "/api/deploy?name=gone", {{"g.txt", "g"}}));
  ASSERT_TRUE(fs::is_directory(version(a, 1)));
  ASSERT_TRUE(fs::is_directory(version(a, 2)));
  ASSERT_EQ(keptRows(a), "1,2,3");

  Report clean = check(c);
  EXPECT_EQ(clean.checked, 3);
  EXPECT_EQ(clean.found, Problems{});
  EXPECT_EQ(clean.repaired, Problems{});

  // What a dump and a copy taken apart leave, made by hand.
  const std::string strayFolder = "5a0c7e4e-1f0b-4a51-9d2c-8e6f3b1a2c4d";
  const std::string strayVersions = "7d1e9f30-2b4c-4d6e-8f10-a2b3c4d5e6f7";
  write(folder(strayFolder) / "index.html", "made after the dump");
  write(version(strayVersions, 4) / "x.txt", "x");
  write(data() / "artifacts" / "not-an-id" / "keep.txt", "not the service's");
  fs::remove_all(version(a, 1));                  // pruned after the dump
  fs::resize_file(folder(a) / "index.html", 2);   // its bytes changed
  write(folder(b) / "extra" / "new.txt", "new");  // added after the dump
  fs::remove(folder(b) / "css" / "lost.css");     // removed after the dump
  write(version(b, 7) / "b.txt", "a version the dump does not know");
  write(version(b, 1) / "b.txt", "bbb");  // the current version's number
  fs::remove_all(folder(gone));

  const Problems unrepairable = {
      {a, "size differs", "index.html: recorded 6 bytes, 2 on disk"},
      {b, "file missing", "css/lost.css"},
      {b, "file without row", "extra/new.txt"},
      {b, "folder without row", "version 1: no version row (the artifact's current version)"},
      {gone, "folder missing", "1 file recorded"},
  };
  const Problems repairable = {
      {a, "version tree missing", "version 1: 2 files recorded"},
      {b, "folder without row", "version 7: no version row"},
      {strayFolder, "folder without row", "no artifact row"},
      {strayVersions, "folder without row", "no artifact row"},
  };
  Problems all = unrepairable;
  all.insert(repairable.begin(), repairable.end());

  // Checking changes nothing, with an empty body or an empty object.
  for (const std::string body : {"", "{}", R"({"repair": false})", "null"}) {
    SCOPED_TRACE(body);
    Report r = check(c, body);
    EXPECT_EQ(r.checked, 3);
    EXPECT_EQ(r.found, all);
    EXPECT_EQ(r.repaired, Problems{});
  }
  EXPECT_TRUE(fs::exists(folder(strayFolder) / "index.html"));
  EXPECT_TRUE(fs::exists(version(strayVersions, 4)));
  EXPECT_TRUE(fs::exists(version(b, 7)));
  EXPECT_EQ(keptRows(a), "1,2,3");

  Report fixed = check(c, R"({"repair": true})");
  EXPECT_EQ(fixed.checked, 3);
  EXPECT_EQ(fixed.found, unrepairable);
  EXPECT_EQ(fixed.repaired, repairable);
  EXPECT_FALSE(fs::exists(folder(strayFolder)));
  EXPECT_FALSE(fs::exists(data() / "versions" / strayVersions));
  EXPECT_FALSE(fs::exists(version(b, 7)));
  EXPECT_EQ(keptRows(a), "2,3");
  // What repair leaves alone stays as it was.
  EXPECT_TRUE(fs::exists(version(b, 1) / "b.txt"));
  EXPECT_TRUE(fs::exists(data() / "artifacts" / "not-an-id" / "keep.txt"));
  EXPECT_TRUE(fs::exists(version(a, 2) / "index.html"));
  EXPECT_TRUE(fs::exists(folder(b) / "extra" / "new.txt"));
  EXPECT_TRUE(svc().waitForLine("check: artifact " + strayFolder + ": folder without row: no artifact row: repaired", 5s));
  EXPECT_TRUE(
      svc().waitForLine("check: artifact " + a + ": version tree missing: version 1: 2 files recorded: repaired", 5s));

  // The versions list no longer offers the one without a tree.
  auto versions = parse(c.get("/api/artifacts/" + a + "/versions")).at("versions").as_array();
  std::vector<std::int64_t> listed;
  for (const auto& v : versions) listed.push_back(v.at("version").as_int64());
  EXPECT_EQ(listed, (std::vector<std::int64_t>{3, 2}));

  Report after = check(c);
  EXPECT_EQ(after.found, unrepairable);
  EXPECT_EQ(after.repaired, Problems{});
  Report again = check(c, R"({"repair": true})");
  EXPECT_EQ(again.found, unrepairable);
  EXPECT_EQ(again.repaired, Problems{});
}

// A deploy or upload that another instance has under way leaves a
// placement row: its artifact is not judged, and a new artifact's folder
// whose row is not committed yet is not removed.
TEST_F(ConsistencyCheck, LeavesChangesInProgressAlone) {
  Client c = admin();
  const std::string busy = createdID(deploy(c, "/api/deploy?name=busy", {{"a.txt", "a"}}));
  const std::string quiet = createdID(deploy(c, "/api/deploy?name=quiet", {{"q.txt", "q"}}));
  const std::string coming = "3c2b1a09-8f7e-4d6c-9b5a-493827160504";
  fs::remove_all(folder(busy));
  write(folder(coming) / "index.html", "a new artifact's tree, its row not committed");
  // The live instance's own rows, as its deploys write them: recovery leaves them.
  const std::string instance = svc().sql().value("SELECT max(id) FROM instances").value();
  for (const auto& id : {busy, coming})
    svc().sql().exec(
        "INSERT INTO placements(instance_id, artifact_id, xid, record) VALUES ($1, $2, txid_current(), 'x')",
        {instance, id});

  Report r = check(c, R"({"repair": true})");
  EXPECT_EQ(r.checked, 1);
  EXPECT_EQ(r.found, (Problems{{busy, "change in progress", "a deploy or upload has not finished; not checked"}}));
  EXPECT_EQ(r.repaired, Problems{});
  EXPECT_TRUE(fs::exists(folder(coming) / "index.html"));

  // Once the rows are gone, both are judged.
  svc().sql().exec("DELETE FROM placements");
  Report later = check(c);
  EXPECT_EQ(later.checked, 2);
  EXPECT_EQ(later.found,
            (Problems{{busy, "folder missing", "1 file recorded"}, {coming, "folder without row", "no artifact row"}}));
  EXPECT_TRUE(fs::exists(folder(quiet) / "q.txt"));
}

TEST_F(ConsistencyCheck, AdministratorsWithASessionAndAnObjectBody) {
  Client member = svc().client();
  svc().signIn(member, "not-an-admin");
  Client anonymous = svc().client();
  Client c = admin();
  const std::string stray = "0f0e0d0c-0b0a-4909-8807-060504030201";
  write(folder(stray) / "f", "f");
  auto token = parse(c.postJSON("/api/tokens", "{}")).at("secret").as_string();
  const HeaderList bearer{{"Authorization", "Bearer " + std::string(token)}, {"Content-Type", "application/json"}};

  struct Case {
    std::string name;
    Client* client;
    HeaderList headers;
    std::string body;
    int status;
    std::string error;
  };
  const HeaderList asJSON{{"Content-Type", "application/json"}};
  const Case cases[] = {
      {"a member", &member, asJSON, R"({"repair": true})", 403, "admin access required"},
      {"no one", &anonymous, asJSON, R"({"repair": true})", 401, "authentication required"},
      {"an administrator's token", &anonymous, bearer, R"({"repair": true})", 401, "authentication required"},
      {"a token beside the session", &c, bearer, R"({"repair": true})", 401, "authentication required"},
      {"truncated", &c, asJSON, R"({"repair": tr)", 400, "invalid JSON body: unexpected EOF"},
      {"not an object", &c, asJSON, "[true]", 400,
       "invalid JSON body: json: cannot unmarshal array into value of type object"},
      {"not a bool", &c, asJSON, R"({"repair": "yes"})", 400,
       "invalid JSON body: json: cannot unmarshal string into field repair of type bool"},
      {"not JSON", &c, asJSON, "repair", 400, "invalid JSON body: invalid character 'r': syntax error"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = k.client->request("POST", "/api/admin/check", k.headers, k.body);
    EXPECT_EQ(r.status, k.status) << r.body;
    EXPECT_EQ(r.body, R"({"error":")" + k.error + "\"}\n");
  }
  EXPECT_TRUE(fs::exists(folder(stray) / "f")) << "a refused request repaired";
  EXPECT_EQ(check(c).found, (Problems{{stray, "folder without row", "no artifact row"}}));
}

}  // namespace
