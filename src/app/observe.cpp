#include "app/observe.h"

#include <sys/random.h>

#include <cstdio>
#include <ctime>
#include <random>

#include "accounts/client_address.h"
#include "platform/log/log.h"
#include "platform/metrics/registry.h"
#include "platform/net/ip_range.h"
#include "platform/text/hex.h"
#include "platform/text/json.h"

namespace app {

namespace {

const char* hostLabel(HostClass h) {
  switch (h) {
    case HostClass::App: return "app";
    case HostClass::Artifact: return "artifact";
    case HostClass::Static: return "static";
  }
  return "app";
}

// Ids need to be unique, not secret: a generator per thread, seeded once.
std::string newRequestId() {
  thread_local std::mt19937_64 gen = [] {
    std::uint64_t seed[2] = {0, 0};
    if (getrandom(seed, sizeof seed, 0) != sizeof seed) seed[0] = static_cast<std::uint64_t>(std::time(nullptr));
    std::seed_seq seq{seed[0], seed[1], static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&seed))};
    return std::mt19937_64(seq);
  }();
  std::uint64_t bytes[2] = {gen(), gen()};
  return hex::encode(reinterpret_cast<const unsigned char*>(bytes), sizeof bytes);
}

bool fromTrustedPeer(const http::Request& req, const std::vector<net::IpRange>& trusted) {
  if (trusted.empty()) return false;
  // The peer itself, not a forwarded address: clientAddress returns the peer's
  // text when the peer is not trusted, so compare with it parsed alone.
  const std::string peer = accounts::clientAddress(req.remoteAddress, {}, trusted);
  auto a = net::parseIpAddress(peer);
  return a && net::inRanges(trusted, *a);
}

}  // namespace

std::uint64_t bodyBytes(const http::Request& req, const http::Response& res) {
  if (req.isHead() || res.status == 204 || res.status == 304 || res.status < 200) return 0;
  if (res.segments.empty()) return res.body.size();
  std::uint64_t n = 0;
  for (const auto& s : res.segments)
    n += s.fromFile ? static_cast<std::uint64_t>(s.length) : (s.view.empty() ? s.bytes.size() : s.view.size());
  return n;
}

namespace {

// The error an answer gave, as its body says it: {"error":"..."} or plain text.
std::string causeOf(const http::Response& res) {
  std::string_view b = res.body;
  constexpr std::string_view kJson = "{\"error\":\"";
  if (b.starts_with(kJson)) {
    b.remove_prefix(kJson.size());
    return std::string(b.substr(0, b.find('"')));
  }
  b = b.substr(0, b.find('\n'));
  return std::string(b.substr(0, 200));
}

// Appends the time as RFC 3339 with milliseconds; the part up to the
// seconds is made once a second per thread.
void appendUtcMillis(std::string& out, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  thread_local std::time_t cachedSecs = -1;
  thread_local char prefix[32];
  thread_local std::size_t prefixLength = 0;
  if (secs != cachedSecs) {
    std::tm tm{};
    gmtime_r(&secs, &tm);
    prefixLength = std::strftime(prefix, sizeof prefix, "%Y-%m-%dT%H:%M:%S", &tm);
    cachedSecs = secs;
  }
  const int milli = static_cast<int>(ms % 1000);
  out.append(prefix, prefixLength);
  const char frac[6] = {'.', static_cast<char>('0' + milli / 100), static_cast<char>('0' + milli / 10 % 10),
                        static_cast<char>('0' + milli % 10), 'Z', '\0'};
  out.append(frac, 5);
}

void countRequest(HostClass host, std::string_view route, int status, std::uint64_t bytes, double seconds) {
  thread_local std::string key;
  char code[8];
  const int codeLength = std::snprintf(code, sizeof code, "%d", status);
  // Route patterns hold no character that needs escaping but in theory.
  const bool plain = route.find_first_of("\\\"\n") == std::string_view::npos;
  const std::string escaped = plain ? std::string() : metrics::escapeLabel(route);
  const std::string_view routeLabel = plain ? route : std::string_view(escaped);
  metrics::Local counts;  // one lock for the three
  key.assign("quorvel_http_requests_total{host=\"").append(hostLabel(host)).append("\",route=\"");
  key.append(routeLabel).append("\",code=\"").append(code, static_cast<std::size_t>(codeLength)).append("\"}");
  counts.add(key);
  key.assign("host=\"").append(hostLabel(host)).append("\",route=\"").append(routeLabel);
  key.append("\",code=\"").append(1, static_cast<char>('0' + status / 100 % 10)).append("xx\"");
  counts.observe("quorvel_http_request_duration_seconds", key, seconds);
  key.assign("quorvel_http_response_bytes_total{host=\"").append(hostLabel(host)).append("\"}");
  counts.add(key, bytes);
}

// The outcomes that the routes' answers tell: sign-ins, deploys, uploaded bytes.
void countOutcome(const http::Request& req, std::string_view route, int status) {
  const bool ok = status >= 200 && status < 300;
  if (route == "POST /api/login") {
    if (status == 200) metrics::add("quorvel_logins_total{result=\"ok\"}");
    else if (status == 401) metrics::add("quorvel_logins_total{result=\"wrong\"}");
    else if (status == 429) metrics::add("quorvel_logins_total{result=\"throttled\"}");
    return;
  }
  const bool deploy = route == "POST /api/artifacts/{id}/deploy" || route == "POST /api/deploy";
  if (deploy) metrics::add(ok ? "quorvel_deploys_total{result=\"ok\"}" : "quorvel_deploys_total{result=\"failed\"}");
  const bool upload = deploy || route == "POST /api/artifacts" || route == "POST /api/artifacts/{id}/files";
  // What the handler read of the body: chunked bodies (the deploy command's) declare no length.
  if (upload && ok && req.body) metrics::add("quorvel_upload_bytes_total", req.body->bytesRead());
}

}  // namespace

bool acceptableRequestId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

void describeRequestMetrics() {
  metrics::describe("quorvel_http_requests_total", metrics::Kind::Counter,
                    "Answered requests by host class, route pattern and status.");
  metrics::describe("quorvel_http_request_duration_seconds", metrics::Kind::Histogram,
                    "Time from the request head to the answer, by host class, route pattern and status class.");
  metrics::describe("quorvel_http_response_bytes_total", metrics::Kind::Counter, "Response body bytes by host class.");
}

Observer::Observer(foundation::Context& ctx)
    : ctx_(ctx), metrics_(!ctx.Config.MetricsHost.empty()), events_(ctx.Config.LogEvents) {}

Observer::Observation Observer::begin(const http::Request& req) const {
  Observation o;
  o.started = std::chrono::steady_clock::now();
  if (accessLog_ || events_) {
    auto given = req.headers.get("X-Request-Id");
    if (given && acceptableRequestId(*given) && fromTrustedPeer(req, ctx_.Config.TrustedProxies))
      o.requestId = std::string(*given);
    else
      o.requestId = newRequestId();
  }
  return o;
}

void Observer::finish(const http::Request& req, http::Response& res, const Observation& o, HostClass host,
                      std::string_view route) const {
  const auto elapsed = std::chrono::steady_clock::now() - o.started;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const std::uint64_t bytes = bodyBytes(req, res);
  if (!o.requestId.empty()) res.headers.set("X-Request-Id", o.requestId);
  if (metrics_) {
    countRequest(host, route, res.status, bytes, seconds);
    if (host == HostClass::App) countOutcome(req, route, res.status);
  }
  if (events_ && res.status == 500)
    logging::line("error: 500 on " + std::string(route) + ", request " + o.requestId + ": " + causeOf(res));
  if (!accessLog_) return;
  std::string line;
  line.reserve(320);
  line += "{\"time\":\"";
  appendUtcMillis(line, std::chrono::system_clock::now());
  line += "\",\"instance\":";
  line += std::to_string(ctx_.InstanceID.load(std::memory_order_relaxed));
  line += ",\"remote\":";
  text::appendJsonString(line, accounts::clientAddress(req, ctx_.Config.TrustedProxies));
  line += ",\"host\":";
  text::appendJsonString(line, req.host());
  line += ",\"method\":";
  text::appendJsonString(line, req.method);
  line += ",\"path\":";
  text::appendJsonString(line, req.path);
  line += ",\"status\":";
  line += std::to_string(res.status);
  line += ",\"bytes\":";
  line += std::to_string(bytes);
  char ms[32];
  std::snprintf(ms, sizeof ms, "%.3f", seconds * 1000.0);
  line += ",\"duration_ms\":";
  line += ms;
  line += ",\"request_id\":";
  text::appendJsonString(line, o.requestId);
  line += ",\"user_id\":";
  if (const auto* id = std::any_cast<std::int64_t>(&req.locals)) line += std::to_string(*id);
  else line += "null";
  line += '}';
  accessLog_->write(line);
}

}  // namespace app
