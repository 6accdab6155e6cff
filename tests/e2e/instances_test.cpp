// Several instances on one database: starting together on an empty one,
// and starting while another instance holds an upload's transaction open.
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

using namespace std::chrono_literals;
using e2e::Service;
using e2e::ServiceOptions;

std::string signupBody(const std::string& code, const std::string& name) {
  return R"({"code":")" + code + R"(","username":")" + name + R"(","password":"password-)" + name + "\"}";
}

TEST(Instances, StartTogetherOnAnEmptyDatabase) {
  E2E_REQUIRE_ENV();
  constexpr int kRounds = 20;
  constexpr int kInstances = 3;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    e2e::TestDatabase db;
    ServiceOptions o;
    o.databaseURL = db.url();
    o.waitForListening = false;
    std::vector<std::unique_ptr<Service>> instances;
    for (int i = 0; i < kInstances; ++i) instances.push_back(std::make_unique<Service>(o));

    std::set<std::string> codes;
    for (auto& svc : instances) {
      ASSERT_TRUE(svc->waitUntilServing(60s)) << svc->log();
      auto code = svc->bannerCode();
      ASSERT_TRUE(code.has_value()) << svc->log();
      codes.insert(*code);
    }
    ASSERT_EQ(codes.size(), static_cast<std::size_t>(kInstances));

    e2e::Sql sql(db.url());
    EXPECT_EQ(sql.exec("SELECT version FROM schema_version").size(), 1u);
    EXPECT_EQ(sql.value("SELECT count(*) FROM pg_tables WHERE schemaname = 'public' AND tablename IN "
                        "('users', 'signup_tokens', 'sessions', 'artifacts', 'files')"),
              "5");

    // Each banner's link works, on any instance, until it is used.
    int n = 0;
    for (const auto& code : codes) {
      auto c = instances[n % kInstances]->client();
      const std::string name = "admin" + std::to_string(n++);
      auto r = c.postJSON("/api/signup", signupBody(code, name));
      EXPECT_EQ(r.status, 201) << r.body;
      EXPECT_EQ(c.get("/api/me").status, 200);
    }
    EXPECT_EQ(sql.value("SELECT count(*) FROM users WHERE is_admin"), std::to_string(kInstances));
  }
}

TEST(Instances, RestartDoesNotWaitForAnOpenUpload) {
  E2E_REQUIRE_ENV();
  ServiceOptions o;
  o.startTimeout = 20s;
  Service svc(o);
  e2e::HeldUpload held(svc);
  ASSERT_EQ(svc.stop(), 0);

  svc.start();  // fails the test when it does not get to listening in time
  EXPECT_EQ(svc.client().get("/readyz").status, 200);
  // The upload's transaction was open all along.
  EXPECT_EQ(held.sql.value("SELECT count(*) FROM files WHERE path = 'held.txt'"), "1");
  EXPECT_EQ(svc.sql().value("SELECT count(*) FROM files WHERE path = 'held.txt'"), "0");
  held.sql.exec("ROLLBACK");
}

// A schema that needs a change waits for the locks it needs in short turns,
// so that statements of running instances on the same table never queue
// behind it for long.
TEST(Instances, SchemaChangeWaitsInTurnsWithoutBlockingUploads) {
  E2E_REQUIRE_ENV();
  e2e::TestDatabase db;
  ServiceOptions o;
  o.databaseURL = db.url();
  std::string otherArtifact;
  {
    Service first(o);
    e2e::HeldUpload prepare(first);
    otherArtifact = prepare.artifact;
    prepare.sql.exec("ROLLBACK");
    ASSERT_EQ(first.stop(), 0);
  }
  e2e::Sql sql(db.url());
  sql.exec("DELETE FROM schema_version");  // as an older version leaves it
  sql.exec("DROP INDEX files_artifact_idx");

  o.waitForListening = false;
  std::optional<Service> upgrading;
  e2e::Sql holder(db.url());
  holder.exec("BEGIN");
  holder.exec("INSERT INTO files(artifact_id, path, size) VALUES ($1, 'held.txt', 1)", {otherArtifact});
  upgrading.emplace(o);

  // Wait until the new instance is queued for the lock on "files".
  bool queued = false;
  for (int i = 0; i < 500 && !queued; ++i) {
    queued = sql.value("SELECT count(*) FROM pg_locks WHERE relation = 'files'::regclass AND NOT granted") != "0";
    if (!queued) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(queued) << upgrading->log();

  // Another upload on the same table gets through while the first one is still open.
  e2e::Sql other(db.url());
  other.exec("SET statement_timeout = '20s'");
  other.exec("INSERT INTO files(artifact_id, path, size) VALUES ($1, 'other.txt', 1)", {otherArtifact});

  EXPECT_TRUE(upgrading->running());
  EXPECT_FALSE(upgrading->waitForLine("listening on", 0ms));
  holder.exec("COMMIT");
  ASSERT_TRUE(upgrading->waitUntilServing(40s)) << upgrading->log();
  EXPECT_EQ(sql.exec("SELECT version FROM schema_version").size(), 1u);
  EXPECT_EQ(sql.value("SELECT count(*) FROM pg_indexes WHERE indexname = 'files_artifact_idx'"), "1");
}

}  // namespace
