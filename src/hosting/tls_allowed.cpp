/*
 * Sorts a name into one of the kinds the service answers for and turns the verdict into a plain
 * HTTP answer. tlsAllowed normalizes the queried name and passes it to certificateAllowed, which
 * settles the application's own names without a query and picks one EXISTS statement for an
 * artifact host, an alias host or a custom domain. A database error travels up apart from a
 * refusal, so it ends as 503 and not as 404.
 */
#include "hosting/tls_allowed.h"

#include <optional>
#include <utility>

#include "foundation/http_util.h"
#include "hosting/alias_host.h"
#include "hosting/domain_names.h"
#include "hosting/serve.h"
#include "platform/log/log.h"
#include "platform/text/quote.h"

namespace hosting {

namespace {

// The statements behind the decision, one per kind of name: the artifact
// host's (version NULL for "<id>"), the alias host's (an alias past its
// expiry serves only its 410) and the custom domain's.
constexpr std::string_view kArtifactHostSQL =
    "SELECT EXISTS(SELECT 1 FROM artifacts a WHERE a.id = $1::uuid AND ($2::integer IS NULL OR a.version = $2 "
    "OR EXISTS(SELECT 1 FROM artifact_versions v WHERE v.artifact_id = a.id AND v.version = $2)))";
constexpr std::string_view kAliasHostSQL =
    "SELECT EXISTS(SELECT 1 FROM artifact_aliases WHERE artifact_id = $1::uuid AND name = $2 "
    "AND (expires_at IS NULL OR expires_at > now()))";
constexpr std::string_view kActiveDomainSQL =
    "SELECT EXISTS(SELECT 1 FROM artifact_domains WHERE name = $1 AND status = 'active')";

// "<id>" or "<id>--v<n>": the id and the version (nothing for the current host).
struct ArtifactHostLabel {
  std::string id;
  // Left empty, this binds $2 as NULL, and the query then asks only whether the artifact exists.
  std::optional<std::int64_t> version;
};
std::optional<ArtifactHostLabel> artifactHostLabel(std::string_view label) {
  constexpr std::size_t kId = 36;
  if (label.size() < kId || !isArtifactId(label.substr(0, kId))) return std::nullopt;
  ArtifactHostLabel out{std::string(label.substr(0, kId)), std::nullopt};
  if (label.size() == kId) return out;
  const std::string_view digits = label.substr(kId);
  // The 12 characters are "--v" and at most nine digits, so the largest number, 999999999, fits
  // the integer that $2 is cast to. A first digit of 0 is refused, which leaves each version one
  // spelling.
  if (!digits.starts_with("--v") || digits.size() == 3 || digits.size() > 12 || digits[3] == '0') return std::nullopt;
  std::int64_t n = 0;
  for (char c : digits.substr(3)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  out.version = n;
  return out;
}

http::asio::awaitable<std::expected<bool, pg::Error>> exists(const foundation::Context& ctx, std::string_view sql,
                                                             std::vector<pg::Param> params) {
  auto r = co_await ctx.Pool->runPipelined(sql, std::move(params));
  if (!r) co_return std::unexpected(r.error());
  co_return r->rows() > 0 && r->boolean(0, 0);
}

}  // namespace

http::asio::awaitable<std::expected<bool, pg::Error>> certificateAllowed(const foundation::Context& ctx,
                                                                         std::string_view name) {
  const foundation::Config& cfg = ctx.Config;
  if (name.empty()) co_return false;
  if (name == cfg.BaseDomain || name == "www." + cfg.BaseDomain) co_return true;
  auto role = hostRole(name, cfg.BaseDomain, cfg.ArtifactBase());
  if (role.role == HostRole::Artifact) {
    // A label that parses here is settled by this query alone; one that does not is tried as an
    // alias.
    if (auto label = artifactHostLabel(role.label))
      co_return co_await exists(ctx, kArtifactHostSQL, pg::paramList(label->id, label->version));
    auto alias = aliasLabel(role.label);
    // The statement casts the id to uuid, so a malformed one would come back as a database error
    // instead of a refusal.
    if (!alias || !isArtifactId(alias->ArtifactID)) co_return false;
    co_return co_await exists(ctx, kAliasHostSQL, pg::paramList(alias->ArtifactID, alias->Name));
  }
  if (role.role == HostRole::Nothing || !couldBeCustomDomain(name, cfg.BaseDomain, cfg.ArtifactBase())) co_return false;
  co_return co_await exists(ctx, kActiveDomainSQL, pg::paramList(name));
}

http::asio::awaitable<void> tlsAllowed(const foundation::Context& ctx, http::Request& req, http::Response& res) {
  const std::string name = normalDomainName(req.queryParam("domain").value_or(""));
  auto allowed = co_await certificateAllowed(ctx, name);
  // The outer test is for a failed query; only after it may the verdict itself be read.
  if (!allowed) {
    foundation::writePlainError(res, 503, "database unavailable");
    co_return;
  }
  if (!*allowed) {
    if (ctx.Config.LogEvents) logging::line("tls: no certificate for " + text::quoted(name));
    foundation::writePlainError(res, 404, "not found");
    co_return;
  }
  foundation::writePlainError(res, 200, "ok");
}

}  // namespace hosting
