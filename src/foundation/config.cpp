#include "foundation/config.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <optional>
#include <utility>

#include "platform/pg/pg.h"
#include "platform/text/quote.h"
#include "platform/text/utf8.h"

namespace foundation {
namespace {

// Password "localdev" matches the private cluster that scripts/run.sh starts.
constexpr std::string_view kDefaultDatabaseURL =
    "postgres://postgres:localdev@localhost:5432/quorvel?sslmode=disable";

// Optional sign, then decimal digits only, within the int64 range.
std::optional<std::int64_t> parseInt64(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Hours as a nanosecond count; counts beyond the representable range saturate
// rather than wrap around into the opposite sign.
std::chrono::nanoseconds hoursToNanos(std::int64_t hours) {
  constexpr std::int64_t kNanosPerHour = 3'600'000'000'000;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  if (hours > kMax / kNanosPerHour) return std::chrono::nanoseconds(kMax);
  if (hours < kMin / kNanosPerHour) return std::chrono::nanoseconds(kMin);
  return std::chrono::nanoseconds(hours * kNanosPerHour);
}

// A host name as it would follow "<id>." in a URL: dot-separated labels with
// no empty one, and no byte that would end or change the authority.
bool plausibleDomain(std::string_view d) {
  if (d.empty() || d.front() == '.' || d.back() == '.' || d.find("..") != std::string_view::npos) return false;
  for (unsigned char c : d) {
    if (c <= 0x20 || c == 0x7f) return false;
    switch (c) {
      case '/': case '\\': case ':': case '@': case '?': case '#': case '[': case ']': case '%':
        return false;
      default:
        break;
    }
  }
  return true;
}

// A count setting: unset or empty gives `fallback`; anything but a whole
// number above zero (digits only) is refused.
std::expected<std::int64_t, std::string> positiveCount(const char* name, std::int64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  const std::string_view text(v);
  const auto n = text.find_first_not_of("0123456789") == std::string_view::npos ? parseInt64(text) : std::nullopt;
  if (!n || *n <= 0) return std::unexpected(std::string(name) + " must be a whole number > 0");
  return *n;
}

// A length of time (a stop phase, an idle timeout): unset keeps the default;
// anything but a whole number of seconds from `minimum` to a day is refused
// rather than read as the default.
constexpr std::int64_t kMaxSettingSeconds = 86400;
std::expected<std::chrono::seconds, std::string> secondsSetting(const char* name, std::chrono::seconds fallback,
                                                                std::int64_t minimum = 0) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  const std::string_view text(v);
  const auto n = text.find_first_not_of("0123456789") == std::string_view::npos ? parseInt64(text) : std::nullopt;
  if (!n || *n < minimum || *n > kMaxSettingSeconds)
    return std::unexpected(std::string(name) + " must be a whole number of seconds from " + std::to_string(minimum) +
                           " to " + std::to_string(kMaxSettingSeconds));
  return std::chrono::seconds(*n);
}

// DNS_SERVERS: entries split by commas or spaces, each an IP address with an
// optional port ("192.0.2.1", "192.0.2.1:5353", "::1", "[::1]:5353").
std::expected<std::vector<std::string>, std::string> dnsServers(std::string_view list) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < list.size()) {
    const std::size_t end = std::min(list.find_first_of(", ", i), list.size());
    const std::string_view entry = list.substr(i, end - i);
    i = end + 1;
    if (entry.empty()) continue;
    std::string_view address = entry;
    std::optional<std::string_view> port;  // after a ':' that ends the address
    if (entry.front() == '[') {
      const std::size_t close = entry.find(']');
      address = close == std::string_view::npos ? std::string_view() : entry.substr(1, close - 1);
      if (close != std::string_view::npos && close + 1 < entry.size())
        port = entry[close + 1] == ':' ? entry.substr(close + 2) : std::string_view();
    } else if (const std::size_t colon = entry.find(':');
               colon != std::string_view::npos && colon == entry.rfind(':')) {
      address = entry.substr(0, colon);
      port = entry.substr(colon + 1);
    }
    const auto ip = net::parseIpAddress(address);
    const auto portNumber = !port || port->empty() || port->find_first_not_of("0123456789") != std::string_view::npos
                                ? std::nullopt
                                : parseInt64(*port);
    if (!ip || (port && (!portNumber || *portNumber < 1 || *portNumber > 65535)))
      return std::unexpected("DNS_SERVERS: " + text::quoted(entry) +
                             " is not an IP address with an optional port (e.g. DNS_SERVERS=127.0.0.1:5353)");
    const bool v6 = address.find(':') != std::string_view::npos;
    std::string server = v6 ? "[" + std::string(address) + "]" : std::string(address);
    if (port) server += ":" + std::string(*port);
    out.push_back(std::move(server));
  }
  return out;
}

// "host:port" or "[v6]:port", the port 1-65535 (0: any free one, for tests);
// empty: no metrics listener.
std::expected<std::pair<std::string, std::string>, std::string> metricsListenSetting(const std::string& v) {
  if (v.empty()) return std::pair<std::string, std::string>{};
  const std::string bad = "METRICS_LISTEN must be host:port, e.g. 127.0.0.1:9464";
  const auto colon = v.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == v.size()) return std::unexpected(bad);
  std::string host = v.substr(0, colon);
  const std::string port = v.substr(colon + 1);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return std::unexpected(bad);
    host = host.substr(1, host.size() - 2);
  }
  const auto n = port.find_first_not_of("0123456789") == std::string::npos ? parseInt64(port) : std::nullopt;
  if (!n || *n > 65535 || !net::parseIpAddress(host)) return std::unexpected(bad);
  return std::pair{host, port};
}

}  // namespace

std::string getEnv(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::string(fallback);
  return v;
}

std::int64_t getEnvInt(const char* name, std::int64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return parseInt64(v).value_or(fallback);
}

std::expected<Config, std::string> loadConfig() {
  Config c;
  c.BaseDomain = text::utf8::lower(text::utf8::trimSpace(getEnv("BASE_DOMAIN", "")));
  c.PublicScheme = text::utf8::lower(getEnv("PUBLIC_SCHEME", "http"));
  c.Port = getEnv("PORT", "8080");
  c.DatabaseURL = getEnv("DATABASE_URL", kDefaultDatabaseURL);
  c.DataDir = getEnv("DATA_DIR", "./data");
  c.SessionTTL = hoursToNanos(getEnvInt("SESSION_TTL_HOURS", 720));

  if (c.BaseDomain.empty()) {
    return std::unexpected("BASE_DOMAIN is required (e.g. BASE_DOMAIN=example.com)");
  }
  if (c.PublicScheme != "http" && c.PublicScheme != "https") {
    return std::unexpected("PUBLIC_SCHEME must be http or https");
  }
  c.UserQuotaBytes = getEnvInt("USER_QUOTA_BYTES", 1073741824);
  if (c.UserQuotaBytes <= 0) return std::unexpected("USER_QUOTA_BYTES must be > 0");
  c.MaxFileBytes = getEnvInt("MAX_FILE_BYTES", 268435456);
  if (c.MaxFileBytes <= 0) return std::unexpected("MAX_FILE_BYTES must be > 0");
  auto maxFiles = positiveCount("MAX_FILES_PER_ARTIFACT", 20000);
  if (!maxFiles) return std::unexpected(maxFiles.error());
  c.MaxFilesPerArtifact = *maxFiles;
  auto maxArtifacts = positiveCount("MAX_ARTIFACTS_PER_USER", 1000);
  if (!maxArtifacts) return std::unexpected(maxArtifacts.error());
  c.MaxArtifactsPerUser = *maxArtifacts;
  // Empty: no sweep. At most a week: a longer period is a typo, not a plan.
  auto sweep = positiveCount("SESSION_SWEEP_MINUTES", 0);
  if (!sweep || *sweep > 10080) return std::unexpected("SESSION_SWEEP_MINUTES must be a whole number from 1 to 10080");
  c.SessionSweep = std::chrono::minutes(*sweep);

  c.ArtifactDomain = text::utf8::lower(text::utf8::trimSpace(getEnv("ARTIFACT_DOMAIN", "")));
  if (!c.ArtifactDomain.empty() && !plausibleDomain(c.ArtifactDomain)) {
    return std::unexpected("ARTIFACT_DOMAIN must be a domain name (e.g. ARTIFACT_DOMAIN=example-content.net)");
  }
  // Under a separate artifact domain every name is an artifact or nothing, so
  // the application cannot live there.
  if (c.SeparateArtifactDomain() && c.BaseDomain.ends_with("." + c.ArtifactDomain)) {
    return std::unexpected("ARTIFACT_DOMAIN must not be a parent domain of BASE_DOMAIN");
  }

  // Like the counts, a value that does not parse is refused, not replaced by the default.
  const std::string kept = getEnv("VERSIONS_KEPT", "");
  const std::optional<std::int64_t> keptCount = kept.empty() ? std::optional<std::int64_t>(5) : parseInt64(kept);
  if (!keptCount || *keptCount < 0 || *keptCount > 1000)
    return std::unexpected("VERSIONS_KEPT must be a number from 0 to 1000");
  c.VersionsKept = *keptCount;
  auto maxAliases = positiveCount("MAX_ALIASES_PER_ARTIFACT", 100);
  if (!maxAliases) return std::unexpected(maxAliases.error());
  c.MaxAliasesPerArtifact = *maxAliases;
  const std::string history = getEnv("HISTORY_BYTES_PER_USER", "");
  c.HistoryBytesPerUser = c.UserQuotaBytes;
  if (!history.empty()) {
    const auto n = history.find_first_not_of("0123456789") == std::string::npos ? parseInt64(history) : std::nullopt;
    if (!n) return std::unexpected("HISTORY_BYTES_PER_USER must be a whole number of bytes");
    c.HistoryBytesPerUser = *n;
    c.HistoryBytesPerUserSet = true;
  }

  auto proxies = net::parseIpRanges(getEnv("TRUSTED_PROXIES", ""));
  if (!proxies) {
    return std::unexpected("TRUSTED_PROXIES: " + text::quoted(proxies.error()) + " is not an IP address or CIDR range");
  }
  c.TrustedProxies = std::move(*proxies);

  c.DatabaseReadURL = getEnv("DATABASE_READ_URL", "");
  if (!c.DatabaseReadURL.empty()) {
    if (auto ok = pg::Pool::checkURL(c.DatabaseReadURL); !ok)
      return std::unexpected("DATABASE_READ_URL: " + ok.error().message);
  }
  auto readLag = secondsSetting("DATABASE_READ_MAX_LAG_SECONDS", c.DatabaseReadMaxLag, 1);
  if (!readLag) return std::unexpected(readLag.error());
  c.DatabaseReadMaxLag = *readLag;
  auto drain = secondsSetting("SHUTDOWN_DRAIN_SECONDS", c.ShutdownDrain);
  if (!drain) return std::unexpected(drain.error());
  c.ShutdownDrain = *drain;
  auto grace = secondsSetting("SHUTDOWN_GRACE_SECONDS", c.ShutdownGrace);
  if (!grace) return std::unexpected(grace.error());
  c.ShutdownGrace = *grace;

  const std::int64_t lease = getEnvInt("INSTANCE_LEASE_SECONDS", 30);
  if (lease < 3 || lease > 86400) return std::unexpected("INSTANCE_LEASE_SECONDS must be between 3 and 86400");
  c.InstanceLease = std::chrono::seconds(lease);
  auto idle = secondsSetting("IO_IDLE_TIMEOUT_SECONDS", c.IoIdleTimeout, 1);
  if (!idle) return std::unexpected(idle.error());
  c.IoIdleTimeout = *idle;

  const std::string faults = getEnv("FAULT_STATUS", "classic");
  if (faults == "http") {
    c.Faults = FaultStatus::Http;
  } else if (faults != "classic") {
    return std::unexpected("FAULT_STATUS must be classic or http");
  }
  const std::string events = getEnv("LOG_EVENTS", "off");
  if (events != "on" && events != "off") return std::unexpected("LOG_EVENTS must be on or off");
  c.LogEvents = events == "on";
  auto metricsListen = metricsListenSetting(getEnv("METRICS_LISTEN", ""));
  if (!metricsListen) return std::unexpected(metricsListen.error());
  c.MetricsHost = metricsListen->first;
  c.MetricsPort = metricsListen->second;
  c.AccessLog = getEnv("ACCESS_LOG", "");
  if (!c.AccessLog.empty() && c.AccessLog != "stdout" && c.AccessLog.front() != '/')
    return std::unexpected("ACCESS_LOG must be stdout or an absolute file path");
  const std::string minFree = getEnv("MIN_FREE_BYTES", "");
  if (!minFree.empty()) {
    const auto n = minFree.find_first_not_of("0123456789") == std::string::npos ? parseInt64(minFree) : std::nullopt;
    if (!n) return std::unexpected("MIN_FREE_BYTES must be a whole number of bytes (0: no minimum)");
    c.MinFreeBytes = *n;
  }

  // The file is written only once the port is bound: a value that could
  // never be written is refused now, before anything starts.
  c.PortFile = getEnv("PORT_FILE", "");
  if (!c.PortFile.empty()) {
    const std::size_t slash = c.PortFile.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : c.PortFile.substr(0, slash);
    struct stat st {};
    const bool inFolder = ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    const bool namesFile = slash + 1 < c.PortFile.size() && !(::stat(c.PortFile.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    if (!inFolder || !namesFile)
      return std::unexpected("PORT_FILE must name a file in an existing folder (e.g. PORT_FILE=/run/quorvel/port)");
  }

  const std::string firstAdminOnly = getEnv("FIRST_ADMIN_ONLY", "off");
  if (firstAdminOnly != "on" && firstAdminOnly != "off") return std::unexpected("FIRST_ADMIN_ONLY must be on or off");
  c.FirstAdminOnly = firstAdminOnly == "on";

  auto maxDomains = positiveCount("MAX_DOMAINS_PER_ARTIFACT", c.MaxDomainsPerArtifact);
  if (!maxDomains) return std::unexpected(maxDomains.error());
  c.MaxDomainsPerArtifact = *maxDomains;
  const std::string verification = getEnv("DOMAIN_VERIFICATION", "dns");
  if (verification != "dns" && verification != "none") return std::unexpected("DOMAIN_VERIFICATION must be dns or none");
  c.VerifyDomains = verification == "dns";
  auto servers = dnsServers(getEnv("DNS_SERVERS", ""));
  if (!servers) return std::unexpected(servers.error());
  c.DnsServers = std::move(*servers);
  auto domainCheck = secondsSetting("DOMAIN_CHECK_SECONDS", c.DomainCheckInterval, 1);
  if (!domainCheck) return std::unexpected(domainCheck.error());
  c.DomainCheckInterval = *domainCheck;
  return c;
}

std::string Config::AppURL() const {
  std::string url = PublicScheme + "://" + BaseDomain;
  const bool standard = (PublicScheme == "http" && Port == "80") || (PublicScheme == "https" && Port == "443");
  if (!standard) url += ":" + Port;
  return url;
}

std::string Config::ArtifactURL(std::string_view id) const {
  std::string url = PublicScheme + "://";
  url += id;
  url += '.';
  url += ArtifactBase();
  return url;
}

}  // namespace foundation
