#include "foundation/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using foundation::Config;
using foundation::loadConfig;

const char* const kVars[] = {"BASE_DOMAIN",      "PUBLIC_SCHEME",  "PORT",           "DATABASE_URL",
                             "DATA_DIR",         "USER_QUOTA_BYTES", "MAX_FILE_BYTES", "SESSION_TTL_HOURS",
                             "ARTIFACT_DOMAIN",  "TRUSTED_PROXIES", "DATABASE_READ_URL", "SHUTDOWN_DRAIN_SECONDS",
                             "SHUTDOWN_GRACE_SECONDS", "MAX_FILES_PER_ARTIFACT", "MAX_ARTIFACTS_PER_USER",
                             "VERSIONS_KEPT", "INSTANCE_LEASE_SECONDS", "IO_IDLE_TIMEOUT_SECONDS",
                             "PORT_FILE", "FAULT_STATUS", "LOG_EVENTS", "MIN_FREE_BYTES",
                             "DATABASE_READ_MAX_LAG_SECONDS", "SESSION_SWEEP_MINUTES", "MAX_ALIASES_PER_ARTIFACT",
                             "HISTORY_BYTES_PER_USER", "METRICS_LISTEN", "ACCESS_LOG"};

// Sets exactly the given variables for one case and clears all others.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (const char* v : kVars) unsetenv(v);
  }
  static void env(const std::map<std::string, std::string>& vars) {
    clear();
    for (const auto& [k, v] : vars) setenv(k.c_str(), v.c_str(), 1);
  }
};

TEST_F(ConfigTest, Defaults) {
  env({{"BASE_DOMAIN", "example.org"}});
  auto c = loadConfig();
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->BaseDomain, "example.org");
  EXPECT_EQ(c->PublicScheme, "http");
  EXPECT_EQ(c->Port, "8080");
  EXPECT_EQ(c->DatabaseURL, "postgres://postgres:localdev@localhost:5432/quorvel?sslmode=disable");
  EXPECT_EQ(c->DataDir, "./data");
  EXPECT_EQ(c->UserQuotaBytes, 1073741824);
  EXPECT_EQ(c->MaxFileBytes, 268435456);
  EXPECT_EQ(c->SessionTTL, std::chrono::hours(720));
  EXPECT_EQ(c->MaxFilesPerArtifact, 20000);
  EXPECT_EQ(c->VersionsKept, 5);
  EXPECT_EQ(c->MaxArtifactsPerUser, 1000);
  EXPECT_EQ(c->InstanceLease, std::chrono::seconds(30));
}

// Unlike the byte settings, a count that does not parse is refused rather
// than replaced by the default.
TEST_F(ConfigTest, CountLimits) {
  struct Case {
    std::string value;
    std::optional<std::int64_t> want;  // nothing: refused
  };
  const Case cases[] = {
      {"", std::nullopt}, {"1", 1}, {"007", 7}, {"+3", std::nullopt}, {"0", std::nullopt}, {"-2", std::nullopt},
      {"ten", std::nullopt}, {"5 ", std::nullopt}, {"9223372036854775808", std::nullopt},
  };
  for (const char* var : {"MAX_FILES_PER_ARTIFACT", "MAX_ARTIFACTS_PER_USER"}) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(std::string(var) + "=" + tc.value);
      env({{"BASE_DOMAIN", "a.b"}, {var, tc.value}});
      auto c = loadConfig();
      if (tc.value.empty()) {  // empty counts as unset
        ASSERT_TRUE(c) << c.error();
        continue;
      }
      if (!tc.want) {
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error(), std::string(var) + " must be a whole number > 0");
        continue;
      }
      ASSERT_TRUE(c) << c.error();
      EXPECT_EQ(std::string(var) == "MAX_FILES_PER_ARTIFACT" ? c->MaxFilesPerArtifact : c->MaxArtifactsPerUser,
                *tc.want);
    }
  }
}

TEST_F(ConfigTest, ValuesAndNormalisation) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string domain, scheme, port, db, dir;
  };
  const Case cases[] = {
      {{{"BASE_DOMAIN", " \t Example.COM \n\v\f\r"}}, "example.com", "http", "8080", "", ""},
      // Unicode white space and capitals: the name is compared with lower-cased Host headers.
      {{{"BASE_DOMAIN", "\u00a0\u3000\u2009\u0085\u00c4PFEL.\u00dcber.Test\u2028\u00a0 "}}, "\u00e4pfel.\u00fcber.test",
       "http", "8080", "", ""},
      // Only white space is trimmed: other characters, and broken UTF-8, stay.
      {{{"BASE_DOMAIN", "\u200b\xe2\x80" "a.b\xc3"}}, "\u200b\xe2\x80" "a.b\xc3", "http", "8080", "", ""},
      {{{"BASE_DOMAIN", "a.b"}, {"PUBLIC_SCHEME", "HTTPS"}}, "a.b", "https", "8080", "", ""},
      {{{"BASE_DOMAIN", "a.b"}, {"PUBLIC_SCHEME", ""}}, "a.b", "http", "8080", "", ""},
      // Other settings are taken unchanged, blanks included.
      {{{"BASE_DOMAIN", "a.b"}, {"PORT", " 80 "}, {"DATABASE_URL", "postgres://x/y"}, {"DATA_DIR", " /srv/d "}},
       "a.b", "http", " 80 ", "postgres://x/y", " /srv/d "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.domain + " " + tc.scheme + " " + tc.port);
    env(tc.vars);
    auto c = loadConfig();
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->BaseDomain, tc.domain);
    EXPECT_EQ(c->PublicScheme, tc.scheme);
    EXPECT_EQ(c->Port, tc.port);
    if (!tc.db.empty()) {
      EXPECT_EQ(c->DatabaseURL, tc.db);
    }
    if (!tc.dir.empty()) {
      EXPECT_EQ(c->DataDir, tc.dir);
    }
  }
}

TEST_F(ConfigTest, FailuresInOrder) {
  const std::string kDomain = "BASE_DOMAIN is required (e.g. BASE_DOMAIN=example.com)";
  const std::string kScheme = "PUBLIC_SCHEME must be http or https";
  const std::string kQuota = "USER_QUOTA_BYTES must be > 0";
  const std::string kMax = "MAX_FILE_BYTES must be > 0";
  const std::string kKept = "VERSIONS_KEPT must be a number from 0 to 1000";
  const std::string kLease = "INSTANCE_LEASE_SECONDS must be between 3 and 86400";
  struct Case {
    std::map<std::string, std::string> vars;
    std::string message;
  };
  const Case cases[] = {
      {{}, kDomain},
      {{{"BASE_DOMAIN", ""}}, kDomain},
      {{{"BASE_DOMAIN", " \t\r\n"}}, kDomain},
      {{{"BASE_DOMAIN", "\u00a0\u3000 "}}, kDomain},
      {{{"BASE_DOMAIN", "a.b"}, {"PUBLIC_SCHEME", " https"}}, kScheme},
      {{{"BASE_DOMAIN", "a.b"}, {"PUBLIC_SCHEME", "ftp"}}, kScheme},
      {{{"BASE_DOMAIN", "a.b"}, {"USER_QUOTA_BYTES", "0"}}, kQuota},
      {{{"BASE_DOMAIN", "a.b"}, {"USER_QUOTA_BYTES", "-1"}}, kQuota},
      {{{"BASE_DOMAIN", "a.b"}, {"MAX_FILE_BYTES", "0"}}, kMax},
      {{{"BASE_DOMAIN", "a.b"}, {"MAX_FILE_BYTES", "-7"}}, kMax},
      // Unlike the byte settings, this never falls back on a bad value.
      {{{"BASE_DOMAIN", "a.b"}, {"VERSIONS_KEPT", "-1"}}, kKept},
      {{{"BASE_DOMAIN", "a.b"}, {"VERSIONS_KEPT", "5x"}}, kKept},
      {{{"BASE_DOMAIN", "a.b"}, {"INSTANCE_LEASE_SECONDS", "2"}}, kLease},
      {{{"BASE_DOMAIN", "a.b"}, {"INSTANCE_LEASE_SECONDS", "86401"}}, kLease},
      // Only the first failing check is reported.
      {{{"PUBLIC_SCHEME", "ftp"}, {"USER_QUOTA_BYTES", "0"}, {"MAX_FILE_BYTES", "0"}}, kDomain},
      {{{"BASE_DOMAIN", "a.b"}, {"PUBLIC_SCHEME", "ftp"}, {"USER_QUOTA_BYTES", "0"}, {"MAX_FILE_BYTES", "0"}},
       kScheme},
      {{{"BASE_DOMAIN", "a.b"}, {"USER_QUOTA_BYTES", "0"}, {"MAX_FILE_BYTES", "0"}}, kQuota},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.message);
    env(tc.vars);
    auto c = loadConfig();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), tc.message);
  }
}

// The alias limit and the history limit: the history follows the quota
// unless set; a value that does not parse ends start-up.
TEST_F(ConfigTest, AliasAndHistoryLimits) {
  env({{"BASE_DOMAIN", "a.b"}, {"USER_QUOTA_BYTES", "5000"}});
  auto c = loadConfig();
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->MaxAliasesPerArtifact, 100);
  EXPECT_EQ(c->HistoryBytesPerUser, 5000);
  env({{"BASE_DOMAIN", "a.b"}, {"MAX_ALIASES_PER_ARTIFACT", "3"}, {"HISTORY_BYTES_PER_USER", "0"}});
  c = loadConfig();
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->MaxAliasesPerArtifact, 3);
  EXPECT_EQ(c->HistoryBytesPerUser, 0);
  const std::string kAliases = "MAX_ALIASES_PER_ARTIFACT must be a whole number > 0";
  const std::string kHistory = "HISTORY_BYTES_PER_USER must be a whole number of bytes";
  const std::pair<std::map<std::string, std::string>, std::string> cases[] = {
      {{{"MAX_ALIASES_PER_ARTIFACT", "0"}}, kAliases},
      {{{"MAX_ALIASES_PER_ARTIFACT", "1x"}}, kAliases},
      {{{"HISTORY_BYTES_PER_USER", "-1"}}, kHistory},
      {{{"HISTORY_BYTES_PER_USER", "1GB"}}, kHistory},
  };
  for (const auto& [vars, message] : cases) {
    SCOPED_TRACE(message);
    auto withDomain = vars;
    withDomain["BASE_DOMAIN"] = "a.b";
    env(withDomain);
    auto refused = loadConfig();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), message);
  }
}

TEST_F(ConfigTest, GetEnvIntParsing) {
  constexpr std::int64_t kDef = 42;
  struct Case {
    std::optional<std::string> value;
    std::int64_t want;
  };
  const Case cases[] = {
      {std::nullopt, kDef},
      {"", kDef},
      {"0", 0},
      {"-1", -1},
      {"+15", 15},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", kDef},
      {"-9223372036854775809", kDef},
      {"99999999999999999999999", kDef},
      {"1e9", kDef},
      {"1GB", kDef},
      {" 500", kDef},
      {"500 ", kDef},
      {"1_000", kDef},
      {"1,000", kDef},
      {"0x10", kDef},
      {"+", kDef},
      {"-", kDef},
      {"+-5", kDef},
      {"-+5", kDef},
      {"--5", kDef},
      {"1.5", kDef},
      {"abc", kDef},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.value.value_or("<unset>"));
    if (tc.value) {
      setenv("USER_QUOTA_BYTES", tc.value->c_str(), 1);
    } else {
      unsetenv("USER_QUOTA_BYTES");
    }
    EXPECT_EQ(foundation::getEnvInt("USER_QUOTA_BYTES", kDef), tc.want);
  }
}

TEST_F(ConfigTest, GetEnvDoesNotTrim) {
  EXPECT_EQ(foundation::getEnv("DATA_DIR", "fb"), "fb");
  setenv("DATA_DIR", "", 1);
  EXPECT_EQ(foundation::getEnv("DATA_DIR", "fb"), "fb");
  setenv("DATA_DIR", "  x  ", 1);
  EXPECT_EQ(foundation::getEnv("DATA_DIR", "fb"), "  x  ");
}

TEST_F(ConfigTest, QuotaAndLimitsThroughLoad) {
  env({{"BASE_DOMAIN", "a.b"}, {"USER_QUOTA_BYTES", "1GB"}, {"MAX_FILE_BYTES", "+5000000000"}});
  auto c = loadConfig();
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->UserQuotaBytes, 1073741824);  // unparsable: default
  EXPECT_EQ(c->MaxFileBytes, 5000000000);    // larger than the quota is fine
}

TEST_F(ConfigTest, SessionTTL) {
  using std::chrono::hours;
  using std::chrono::nanoseconds;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::string value;
    nanoseconds want;
  };
  const Case cases[] = {
      {"1", hours(1)},
      {"0", nanoseconds(0)},
      {"-3", hours(-3)},
      {"abc", hours(720)},
      {"2562047", hours(2562047)},  // the largest count that fits
      {"2562048", nanoseconds(kMax)},
      {"9223372036854775807", nanoseconds(kMax)},
      {"-2562048", nanoseconds(kMin)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.value);
    env({{"BASE_DOMAIN", "a.b"}, {"SESSION_TTL_HOURS", tc.value}});
    auto c = loadConfig();
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->SessionTTL, tc.want);
  }
}

TEST_F(ConfigTest, ArtifactDomain) {
  struct Case {
    std::optional<std::string> value;
    std::string url;  // ArtifactURL("id"), or the error
    bool separate = false;
  };
  const Case cases[] = {
      {std::nullopt, "http://id.app.example"},
      {"", "http://id.app.example"},
      {"app.example", "http://id.app.example"},
      {" Content.EXAMPLE-Usercontent.net ", "http://id.content.example-usercontent.net", true},
      {"art.app.example", "http://id.art.app.example", true},
      {"Über.test", "http://id.über.test", true},
      {"example", "ARTIFACT_DOMAIN must not be a parent domain of BASE_DOMAIN"},
      {"https://x.net", "ARTIFACT_DOMAIN must be a domain name (e.g. ARTIFACT_DOMAIN=example-content.net)"},
      {"x.net:8080", "ARTIFACT_DOMAIN must be a domain name (e.g. ARTIFACT_DOMAIN=example-content.net)"},
      {".x.net", "ARTIFACT_DOMAIN must be a domain name (e.g. ARTIFACT_DOMAIN=example-content.net)"},
      {"x..net", "ARTIFACT_DOMAIN must be a domain name (e.g. ARTIFACT_DOMAIN=example-content.net)"},
      {"x net", "ARTIFACT_DOMAIN must be a domain name (e.g. ARTIFACT_DOMAIN=example-content.net)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.value.value_or("(unset)"));
    std::map<std::string, std::string> vars{{"BASE_DOMAIN", "app.example"}};
    if (tc.value) vars["ARTIFACT_DOMAIN"] = *tc.value;
    env(vars);
    auto c = loadConfig();
    if (tc.url.starts_with("http")) {
      ASSERT_TRUE(c) << c.error();
      EXPECT_EQ(c->ArtifactURL("id"), tc.url);
      EXPECT_EQ(c->SeparateArtifactDomain(), tc.separate);
    } else {
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error(), tc.url);
    }
  }
}

TEST_F(ConfigTest, TrustedProxies) {
  env({{"BASE_DOMAIN", "a.b"}});
  auto none = loadConfig();
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->TrustedProxies.empty());

  env({{"BASE_DOMAIN", "a.b"}, {"TRUSTED_PROXIES", "127.0.0.1, 10.0.0.0/8 fd00::/8"}});
  auto some = loadConfig();
  ASSERT_TRUE(some) << some.error();
  ASSERT_EQ(some->TrustedProxies.size(), 3u);
  EXPECT_TRUE(net::inRanges(some->TrustedProxies, net::parseIpAddress("10.20.30.40").value()));
  EXPECT_TRUE(net::inRanges(some->TrustedProxies, net::parseIpAddress("fd00::5").value()));
  EXPECT_FALSE(net::inRanges(some->TrustedProxies, net::parseIpAddress("127.0.0.2").value()));

  env({{"BASE_DOMAIN", "a.b"}, {"TRUSTED_PROXIES", "127.0.0.1, proxy.internal"}});
  auto bad = loadConfig();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "TRUSTED_PROXIES: \"proxy.internal\" is not an IP address or CIDR range");
}

TEST_F(ConfigTest, IoIdleTimeout) {
  env({{"BASE_DOMAIN", "a.b"}});
  auto byDefault = loadConfig();
  ASSERT_TRUE(byDefault) << byDefault.error();
  EXPECT_EQ(byDefault->IoIdleTimeout, std::chrono::seconds(60));

  struct Case {
    std::string value;
    std::optional<std::int64_t> seconds;  // nullopt: refused
  };
  const Case cases[] = {
      {"1", 1}, {"90", 90}, {"86400", 86400},
      {"0", std::nullopt}, {"-5", std::nullopt}, {"+90", std::nullopt}, {"86401", std::nullopt}, {"2s", std::nullopt},
      {" 5", std::nullopt}, {"1.5", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.value);
    env({{"BASE_DOMAIN", "a.b"}, {"IO_IDLE_TIMEOUT_SECONDS", tc.value}});
    auto c = loadConfig();
    if (!tc.seconds) {
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error(), "IO_IDLE_TIMEOUT_SECONDS must be a whole number of seconds from 1 to 86400");
      continue;
    }
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->IoIdleTimeout, std::chrono::seconds(*tc.seconds));
  }
}

// The fault settings: each default keeps the answers and the log as they
// always were; a value outside the few accepted ones is refused.
TEST_F(ConfigTest, FaultSettings) {
  env({{"BASE_DOMAIN", "a.b"}});
  auto byDefault = loadConfig();
  ASSERT_TRUE(byDefault) << byDefault.error();
  EXPECT_EQ(byDefault->Faults, foundation::FaultStatus::Classic);
  EXPECT_FALSE(byDefault->LogEvents);
  EXPECT_EQ(byDefault->MinFreeBytes, 256 << 20);

  struct Case {
    std::string name, value;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"FAULT_STATUS", "classic", ""},
      {"FAULT_STATUS", "http", ""},
      {"FAULT_STATUS", "HTTP", "FAULT_STATUS must be classic or http"},
      {"FAULT_STATUS", "503", "FAULT_STATUS must be classic or http"},
      {"LOG_EVENTS", "on", ""},
      {"LOG_EVENTS", "off", ""},
      {"LOG_EVENTS", "yes", "LOG_EVENTS must be on or off"},
      {"MIN_FREE_BYTES", "0", ""},
      {"MIN_FREE_BYTES", "1048576", ""},
      {"MIN_FREE_BYTES", "-1", "MIN_FREE_BYTES must be a whole number of bytes (0: no minimum)"},
      {"MIN_FREE_BYTES", "1MiB", "MIN_FREE_BYTES must be a whole number of bytes (0: no minimum)"},
      {"MIN_FREE_BYTES", "99999999999999999999", "MIN_FREE_BYTES must be a whole number of bytes (0: no minimum)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name + "=" + tc.value);
    env({{"BASE_DOMAIN", "a.b"}, {tc.name, tc.value}});
    auto c = loadConfig();
    if (!tc.error.empty()) {
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error(), tc.error);
      continue;
    }
    ASSERT_TRUE(c) << c.error();
    if (tc.name == "FAULT_STATUS")
      EXPECT_EQ(c->Faults, tc.value == "http" ? foundation::FaultStatus::Http : foundation::FaultStatus::Classic);
    if (tc.name == "LOG_EVENTS") EXPECT_EQ(c->LogEvents, tc.value == "on");
    if (tc.name == "MIN_FREE_BYTES") EXPECT_EQ(c->MinFreeBytes, std::stoll(tc.value));
  }
}

// METRICS_LISTEN is an address and a port, ACCESS_LOG stdout or an absolute
// path; empty, both are off.
TEST_F(ConfigTest, MetricsAndAccessLogSettings) {
  env({{"BASE_DOMAIN", "a.b"}});
  auto byDefault = loadConfig();
  ASSERT_TRUE(byDefault) << byDefault.error();
  EXPECT_EQ(byDefault->MetricsHost, "");
  EXPECT_EQ(byDefault->AccessLog, "");

  const std::string badListen = "METRICS_LISTEN must be host:port, e.g. 127.0.0.1:9464";
  const std::string badLog = "ACCESS_LOG must be stdout or an absolute file path";
  struct Case {
    std::string name, value;
    std::string error;           // empty: accepted
    std::string host, port;      // METRICS_LISTEN's parts when accepted
  };
  const Case cases[] = {
      {"METRICS_LISTEN", "127.0.0.1:9464", "", "127.0.0.1", "9464"},
      {"METRICS_LISTEN", "0.0.0.0:0", "", "0.0.0.0", "0"},
      {"METRICS_LISTEN", "[::1]:9464", "", "::1", "9464"},
      {"METRICS_LISTEN", "9464", badListen},
      {"METRICS_LISTEN", ":9464", badListen},
      {"METRICS_LISTEN", "127.0.0.1:", badListen},
      {"METRICS_LISTEN", "127.0.0.1:65536", badListen},
      {"METRICS_LISTEN", "localhost:9464", badListen},
      {"METRICS_LISTEN", "[::1:9464", badListen},
      {"ACCESS_LOG", "stdout", ""},
      {"ACCESS_LOG", "/var/log/quorvel/access.log", ""},
      {"ACCESS_LOG", "access.log", badLog},
      {"ACCESS_LOG", "stderr", badLog},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name + "=" + tc.value);
    env({{"BASE_DOMAIN", "a.b"}, {tc.name, tc.value}});
    auto c = loadConfig();
    if (!tc.error.empty()) {
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error(), tc.error);
      continue;
    }
    ASSERT_TRUE(c) << c.error();
    if (tc.name == "METRICS_LISTEN") {
      EXPECT_EQ(c->MetricsHost, tc.host);
      EXPECT_EQ(c->MetricsPort, tc.port);
    }
    if (tc.name == "ACCESS_LOG") EXPECT_EQ(c->AccessLog, tc.value);
  }
}

// PORT_FILE is written after binding, so a value that could never be
// written is refused at start; "0" is a PORT like any other.
TEST_F(ConfigTest, PortFileNamesAFileInAnExistingFolder) {
  const std::string tmp = ::testing::TempDir();
  struct Case {
    std::string value;
    bool accepted;
  };
  const Case cases[] = {
      {"", true},
      {tmp + "/port", true},
      {"port", true},  // in the working folder
      {tmp + "/no-such-folder/port", false},
      {tmp, false},  // a folder
      {tmp + "/", false},
      {"/", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.value);
    env({{"BASE_DOMAIN", "a.b"}, {"PORT", "0"}, {"PORT_FILE", tc.value}});
    auto c = loadConfig();
    if (!tc.accepted) {
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error(), "PORT_FILE must name a file in an existing folder (e.g. PORT_FILE=/run/quorvel/port)");
      continue;
    }
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->PortFile, tc.value);
    EXPECT_EQ(c->Port, "0");
  }
}

TEST_F(ConfigTest, ShutdownPhasesAndReadReplica) {
  env({{"BASE_DOMAIN", "a.b"}});
  auto defaults = loadConfig();
  ASSERT_TRUE(defaults) << defaults.error();
  EXPECT_EQ(defaults->ShutdownDrain, std::chrono::seconds(0));
  EXPECT_EQ(defaults->ShutdownGrace, std::chrono::seconds(10));
  EXPECT_EQ(defaults->DatabaseReadURL, "");
  EXPECT_EQ(defaults->DatabaseReadMaxLag, std::chrono::seconds(5));

  env({{"BASE_DOMAIN", "a.b"},
       {"SHUTDOWN_DRAIN_SECONDS", "86400"},
       {"SHUTDOWN_GRACE_SECONDS", "0"},
       {"DATABASE_READ_URL", "postgres://r@replica:5432/quorvel?sslmode=disable&pool_max_conns=8"},
       {"DATABASE_READ_MAX_LAG_SECONDS", "1"}});
  auto set = loadConfig();
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(set->ShutdownDrain, std::chrono::seconds(86400));
  EXPECT_EQ(set->ShutdownGrace, std::chrono::seconds(0));
  EXPECT_EQ(set->DatabaseReadURL, "postgres://r@replica:5432/quorvel?sslmode=disable&pool_max_conns=8");
  EXPECT_EQ(set->DatabaseReadMaxLag, std::chrono::seconds(1));

  const std::string kDrain = "SHUTDOWN_DRAIN_SECONDS must be a whole number of seconds from 0 to 86400";
  const std::string kGrace = "SHUTDOWN_GRACE_SECONDS must be a whole number of seconds from 0 to 86400";
  struct Case {
    std::map<std::string, std::string> vars;
    std::string message;
  };
  const Case cases[] = {
      // Refused, not read as the default as the older integer settings are.
      {{{"SHUTDOWN_DRAIN_SECONDS", "ten"}}, kDrain},
      {{{"SHUTDOWN_DRAIN_SECONDS", "-1"}}, kDrain},
      {{{"SHUTDOWN_DRAIN_SECONDS", "+5"}}, kDrain},
      {{{"SHUTDOWN_DRAIN_SECONDS", " 5"}}, kDrain},
      {{{"SHUTDOWN_DRAIN_SECONDS", "86401"}}, kDrain},
      {{{"SHUTDOWN_DRAIN_SECONDS", "99999999999999999999"}}, kDrain},
      {{{"SHUTDOWN_GRACE_SECONDS", "1.5"}}, kGrace},
      {{{"SHUTDOWN_GRACE_SECONDS", "10s"}}, kGrace},
      {{{"DATABASE_READ_URL", "replica.internal"}},
       "DATABASE_READ_URL: missing \"=\" after \"replica.internal\" in connection info string"},
      {{{"DATABASE_READ_URL", "postgres://replica/quorvel?pool_max_conns=0"}},
       "DATABASE_READ_URL: invalid pool_max_conns: \"0\""},
      {{{"DATABASE_READ_URL", "postgres://replica/quorvel?colour=blue"}},
       "DATABASE_READ_URL: invalid URI query parameter: \"colour\""},
      {{{"DATABASE_READ_MAX_LAG_SECONDS", "0"}},
       "DATABASE_READ_MAX_LAG_SECONDS must be a whole number of seconds from 1 to 86400"},
      {{{"DATABASE_READ_MAX_LAG_SECONDS", "5s"}},
       "DATABASE_READ_MAX_LAG_SECONDS must be a whole number of seconds from 1 to 86400"},
      // In the order of the table: the replica, the drain, the grace.
      {{{"DATABASE_READ_URL", "x"}, {"SHUTDOWN_DRAIN_SECONDS", "x"}},
       "DATABASE_READ_URL: missing \"=\" after \"x\" in connection info string"},
      {{{"SHUTDOWN_DRAIN_SECONDS", "x"}, {"SHUTDOWN_GRACE_SECONDS", "x"}}, kDrain},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.vars.begin()->first + "=" + tc.vars.begin()->second);
    auto vars = tc.vars;
    vars["BASE_DOMAIN"] = "a.b";
    env(vars);
    auto c = loadConfig();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), tc.message);
  }
}

// The custom domains' settings, each value against what it gives or the
// start-up error it ends with.
TEST_F(ConfigTest, CustomDomainSettings) {
  const char* const mine[] = {"MAX_DOMAINS_PER_ARTIFACT", "DOMAIN_VERIFICATION", "DNS_SERVERS", "DOMAIN_CHECK_SECONDS"};
  const auto load = [&](const std::string& name, const std::string& value) {
    env({{"BASE_DOMAIN", "a.b"}});
    for (const char* v : mine) unsetenv(v);
    if (!name.empty()) setenv(name.c_str(), value.c_str(), 1);
    auto c = loadConfig();
    for (const char* v : mine) unsetenv(v);
    return c;
  };
  auto byDefault = load("", "");
  ASSERT_TRUE(byDefault) << byDefault.error();
  EXPECT_EQ(byDefault->MaxDomainsPerArtifact, 10);
  EXPECT_TRUE(byDefault->VerifyDomains);
  EXPECT_TRUE(byDefault->DnsServers.empty());
  EXPECT_EQ(byDefault->DomainCheckInterval, std::chrono::seconds(60));

  EXPECT_EQ(load("MAX_DOMAINS_PER_ARTIFACT", "3")->MaxDomainsPerArtifact, 3);
  EXPECT_EQ(load("MAX_DOMAINS_PER_ARTIFACT", "0").error(), "MAX_DOMAINS_PER_ARTIFACT must be a whole number > 0");
  EXPECT_FALSE(load("DOMAIN_VERIFICATION", "none")->VerifyDomains);
  EXPECT_TRUE(load("DOMAIN_VERIFICATION", "dns")->VerifyDomains);
  EXPECT_EQ(load("DOMAIN_VERIFICATION", "off").error(), "DOMAIN_VERIFICATION must be dns or none");
  EXPECT_EQ(load("DOMAIN_CHECK_SECONDS", "5")->DomainCheckInterval, std::chrono::seconds(5));
  EXPECT_EQ(load("DOMAIN_CHECK_SECONDS", "0").error(),
            "DOMAIN_CHECK_SECONDS must be a whole number of seconds from 1 to 86400");

  struct Case {
    std::string value;
    std::vector<std::string> servers;  // empty with an error
    std::string badEntry;
  };
  const Case cases[] = {
      {"127.0.0.1", {"127.0.0.1"}, ""},
      {"127.0.0.1:5353, 192.0.2.1", {"127.0.0.1:5353", "192.0.2.1"}, ""},
      {"::1 [2001:db8::53]:5353", {"[::1]", "[2001:db8::53]:5353"}, ""},
      {"[::1]", {"[::1]"}, ""},
      {"dns.example.org", {}, "dns.example.org"},
      {"127.0.0.1:0", {}, "127.0.0.1:0"},
      {"127.0.0.1:65536", {}, "127.0.0.1:65536"},
      {"127.0.0.1:", {}, "127.0.0.1:"},
      {"[::1]53", {}, "[::1]53"},
      {"[::1", {}, "[::1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.value);
    auto c = load("DNS_SERVERS", tc.value);
    if (!tc.badEntry.empty()) {
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error(), "DNS_SERVERS: \"" + tc.badEntry +
                               "\" is not an IP address with an optional port (e.g. DNS_SERVERS=127.0.0.1:5353)");
      continue;
    }
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->DnsServers, tc.servers);
  }
}

TEST(ConfigURL, AppAndArtifactURLs) {
  struct Case {
    std::string scheme, port, app;
  };
  const Case cases[] = {
      {"http", "8080", "http://ex.com:8080"},
      {"http", "80", "http://ex.com"},
      {"http", "443", "http://ex.com:443"},
      {"http", "080", "http://ex.com:080"},
      {"https", "80", "https://ex.com:80"},
      {"https", "443", "https://ex.com"},
      {"https", "8443", "https://ex.com:8443"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.scheme + " " + tc.port);
    Config c;
    c.BaseDomain = "ex.com";
    c.PublicScheme = tc.scheme;
    c.Port = tc.port;
    EXPECT_EQ(c.AppURL(), tc.app);
    EXPECT_EQ(c.ArtifactURL("0b5e-id"), tc.scheme + "://0b5e-id.ex.com");
  }
}


// Unset, no sweep (expired sessions stay, as they always did); else whole minutes up to a week.
TEST_F(ConfigTest, SessionSweep) {
  struct Case {
    std::string value;
    std::optional<std::int64_t> minutes;  // nothing: refused
  };
  const Case cases[] = {{"", 0},      {"1", 1},      {"60", 60},           {"10080", 10080}, {"10081", std::nullopt},
                        {"0", std::nullopt}, {"-5", std::nullopt}, {"1.5", std::nullopt}, {"hourly", std::nullopt}};
  for (const auto& tc : cases) {
    SCOPED_TRACE("SESSION_SWEEP_MINUTES=" + tc.value);
    env({{"BASE_DOMAIN", "a.b"}, {"SESSION_SWEEP_MINUTES", tc.value}});
    auto c = loadConfig();
    if (!tc.minutes) {
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error(), "SESSION_SWEEP_MINUTES must be a whole number from 1 to 10080");
      continue;
    }
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->SessionSweep, std::chrono::minutes(*tc.minutes));
  }
}

}  // namespace
