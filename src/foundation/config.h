// Settings from environment variables, read once at start.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/ip_range.h"

namespace foundation {

// FAULT_STATUS: how a request is answered when the database or the data
// folder failed it. Classic: as the service always has (a missing artifact, no
// user, the client's fault); Http: 503/507, which front servers and clients
// take for a passing fault.
enum class FaultStatus { Classic, Http };

struct Config {
  std::string BaseDomain;
  std::string PublicScheme;
  std::string Port;
  std::string DatabaseURL;
  std::string DataDir;
  std::int64_t UserQuotaBytes = 0;
  std::int64_t MaxFileBytes = 0;
  // Most files one artifact may hold, and most artifacts one user may own.
  std::int64_t MaxFilesPerArtifact = 0;
  std::int64_t MaxArtifactsPerUser = 0;
  std::chrono::nanoseconds SessionTTL{0};
  // ARTIFACT_DOMAIN; empty: artifacts live under BaseDomain.
  std::string ArtifactDomain;
  // Peers whose X-Forwarded-For is believed (front servers); none by default.
  std::vector<net::IpRange> TrustedProxies;
  // VERSIONS_KEPT: how many versions before the current one a deploy keeps.
  std::int64_t VersionsKept = 5;
  // MAX_ALIASES_PER_ARTIFACT: most aliases one artifact may have.
  std::int64_t MaxAliasesPerArtifact = 100;
  // HISTORY_BYTES_PER_USER: what one user's kept versions may hold beyond
  // what the current versions share with them; default USER_QUOTA_BYTES.
  std::int64_t HistoryBytesPerUser = 0;
  // HISTORY_BYTES_PER_USER was set: without it each user's limit is their own quota.
  bool HistoryBytesPerUserSet = false;
  // How long this instance's lease in the database lasts unrenewed; it is
  // renewed, and other instances' leftovers recovered, every third of it.
  std::chrono::seconds InstanceLease{30};
  // SESSION_SWEEP_MINUTES: how often expired sessions are deleted (once soon
  // after start, then at this period); zero: never, they stay.
  std::chrono::minutes SessionSweep{0};
  // DATABASE_READ_URL: a replica for the existence and session lookups;
  // empty: every query goes to DatabaseURL.
  std::string DatabaseReadURL;
  // DATABASE_READ_MAX_LAG_SECONDS: a replica further behind than this is not
  // used until it is back within it.
  std::chrono::seconds DatabaseReadMaxLag{5};
  // On the stop signal: how long to go on serving (with /readyz answering
  // 503) before accepting stops, and then how long requests in flight get.
  std::chrono::seconds ShutdownDrain{0};
  std::chrono::seconds ShutdownGrace{10};
  // How long a request body or an answer may go without moving before the
  // connection is closed.
  std::chrono::seconds IoIdleTimeout{60};
  // PORT_FILE: where the bound port is written once the service listens
  // (for PORT=0, where the system picks it); empty: nowhere.
  std::string PortFile;
  FaultStatus Faults = FaultStatus::Classic;
  // LOG_EVENTS: a log line for each storage fault, and the version and the
  // instance's id at start; off: the log as it always was.
  bool LogEvents = false;
  // METRICS_LISTEN: "host:port" of a second listener that answers GET
  // /metrics alone; empty: none.
  std::string MetricsHost;
  std::string MetricsPort;
  // ACCESS_LOG: "stdout" or a file for one JSON line per answered request;
  // empty: requests are not logged.
  std::string AccessLog;
  // MIN_FREE_BYTES: below this much free space in the data folder /readyz
  // answers 503 "data folder full"; 0: free space is not looked at.
  std::int64_t MinFreeBytes = 256 << 20;
  // FIRST_ADMIN_ONLY: the first account made closes the other signup links
  // that were made while there were no users (the start-up banners' links).
  bool FirstAdminOnly = false;
  // Custom domains. MAX_DOMAINS_PER_ARTIFACT: most names one artifact may
  // have. DOMAIN_VERIFICATION=none (VerifyDomains false): a name is active as
  // soon as it is added. DNS_SERVERS: where the TXT records are looked up,
  // as "ip[:port]" entries ("[v6]:port" for IPv6); empty: the system's
  // resolvers. DOMAIN_CHECK_SECONDS: how often the instances, together, look
  // again at each pending name.
  std::int64_t MaxDomainsPerArtifact = 10;
  bool VerifyDomains = true;
  std::vector<std::string> DnsServers;
  std::chrono::seconds DomainCheckInterval{60};

  std::string AppURL() const;
  std::string ArtifactURL(std::string_view id) const;
  // The domain that artifact hosts, "<id>." + it, sit under.
  const std::string& ArtifactBase() const { return ArtifactDomain.empty() ? BaseDomain : ArtifactDomain; }
  // Artifacts live on a domain of their own, apart from the application's.
  bool SeparateArtifactDomain() const { return ArtifactBase() != BaseDomain; }
};

std::string getEnv(const char* name, std::string_view fallback);
std::int64_t getEnvInt(const char* name, std::int64_t fallback);
// The error is the message that follows "config: " in the log.
std::expected<Config, std::string> loadConfig();

}  // namespace foundation
