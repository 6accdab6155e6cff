// Serving the files of an artifact on its own host.
#include "hosting/serve.h"

#include <cerrno>
#include <chrono>
#include <expected>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/database_answers.h"
#include "foundation/http_util.h"
#include "hosting/alias_host.h"
#include "hosting/host.h"
#include "hosting/private_access.h"
#include "hosting/row_cache.h"
#include "hosting/site.h"
#include "hosting/site_access.h"
#include "platform/http/mime.h"
#include "platform/text/utf8.h"
#include "store/paths.h"

namespace hosting {

std::string hostNoPort(std::string_view host) {
  std::string_view name = host;
  if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    std::size_t open = 0, close = 0;  // where a stray bracket would be looked for
    bool split = true;
    if (host.front() == '[') {
      const auto end = host.find(']');
      split = end != std::string_view::npos && end + 1 == colon;
      if (split) {
        name = host.substr(1, end - 1);
        open = 1;
        close = end + 1;
      }
    } else {
      name = host.substr(0, colon);
      split = name.find(':') == std::string_view::npos;
    }
    split = split && host.find('[', open) == std::string_view::npos && host.find(']', close) == std::string_view::npos;
    if (!split) name = host;
  }
  return text::utf8::lower(name);
}

std::optional<std::string> artifactSubdomain(std::string_view host, std::string_view base) {
  if (host == base) return std::nullopt;
  if (host.size() == base.size() + 4 && host.starts_with("www.") && host.ends_with(base)) return std::nullopt;
  if (host.size() <= base.size() + 1 || !host.ends_with(base)) return std::nullopt;
  std::string_view label = host.substr(0, host.size() - base.size());
  if (label.back() != '.') return std::nullopt;
  label.remove_suffix(1);
  if (label.empty() || label.find('.') != std::string_view::npos) return std::nullopt;
  return std::string(label);
}

HostMatch hostRole(std::string_view host, std::string_view baseDomain, std::string_view artifactDomain) {
  HostMatch m;
  if (auto label = artifactSubdomain(host, artifactDomain)) {
    m.role = HostRole::Artifact;
    m.label = std::move(*label);
    return m;
  }
  if (artifactDomain == baseDomain) return m;
  const bool underArtifacts = host == artifactDomain || host.ends_with("." + std::string(artifactDomain));
  if (underArtifacts || artifactSubdomain(host, baseDomain)) m.role = HostRole::Nothing;
  return m;
}

// The artifact id an artifact host's label names: "<id>", "<id>--v<n>"
// (a kept version) or "<alias>--<id>".
std::optional<std::string> artifactOfLabel(std::string_view label) {
  constexpr std::size_t kId = 36;
  if (isArtifactId(label)) return std::string(label);
  if (label.size() > kId + 3 && label.substr(kId, 3) == "--v" && isArtifactId(label.substr(0, kId)))
    return std::string(label.substr(0, kId));
  if (label.size() > kId + 2 && label.substr(label.size() - kId - 2, 2) == "--" &&
      isArtifactId(label.substr(label.size() - kId)))
    return std::string(label.substr(label.size() - kId));
  return std::nullopt;
}

bool isArtifactId(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

namespace {

// For a kept version's host: whether version $2 of the artifact is kept.
constexpr std::string_view kKeptSQL =
    "SELECT EXISTS(SELECT 1 FROM artifact_versions WHERE artifact_id = $1 AND version = $2)";

// "<id>--v<n>": the artifact id and the version number; nothing for any other label.
std::optional<std::pair<std::string, std::int64_t>> versionLabel(std::string_view label) {
  constexpr std::size_t kId = 36;
  if (label.size() <= kId + 3 || label.substr(kId, 3) != "--v") return std::nullopt;
  const std::string_view digits = label.substr(kId + 3);
  if (digits.front() == '0' || digits.size() > 9) return std::nullopt;
  std::int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return std::pair{std::string(label.substr(0, kId)), n};
}

void notFound(http::Response& res) { foundation::writePlainError(res, 404, "404 page not found"); }

// A host whose row could not be read: a 404 by default, as if it had none;
// the plain 503 with FAULT_STATUS=http, so that no cache keeps a 404 for it.
void undecided(http::Response& res) {
  if (!foundation::answerUndecidedPlain(res)) notFound(res);
}

// The artifact's row as the host query reads it; nothing when it has none,
// the error when the query failed. It is read on the replica only once
// that has replayed the artifact's last announced change (ReplicaReads
// keyed by the id), so the row read is as current as the primary's, and
// a row that says site mode is kept in `cache`, unless it was read while a
// placement is unsettled: that placement's end deletes a row of
// `placements` only, which no notification announces.
http::asio::awaitable<std::expected<std::optional<HostRow>, pg::Error>> queryHostRow(foundation::Context& s, const std::string& id,
                                                           HostRowCache& cache, HostRowCache::Ticket ticket) {
  std::vector<pg::Param> params;
  params.emplace_back(id);
  const foundation::ReplicaReads::Found anyRow = [](const pg::Result& r) { return r.rows() > 0; };
  auto found = co_await s.Lookups.lookupFrom(kHostSQL, std::move(params), anyRow,
                                             foundation::ReplicaReads::Batching::Pipelined, id);
  if (!found) co_return std::unexpected(found.error());
  if (found->result.rows() == 0) co_return std::nullopt;
  HostRow row = readHostRow(id, pg::Row(std::move(found->result)));
  // Files mode: the row is used once, as every request reads it.
  if (row.Settings.Site && found->current && !row.Settling) cache.put(id, row, ticket);
  co_return row;
}

}  // namespace

http::asio::awaitable<void> Host::serveArtifact(http::Request& req, http::Response& res, std::string id) {
  std::string label = text::utf8::lower(id);
  // A version's own host, "<id>--v<n>", serves that version's files with the
  // artifact's settings.
  std::int64_t version = 0;
  // An alias's host, "<alias>--<id>", serves the version it points at as that version's host does.
  std::optional<hosting::AliasLabel> alias;
  if (auto kept = hosting::versionLabel(label)) {
    label = std::move(kept->first);
    version = kept->second;
  } else if ((alias = hosting::aliasLabel(label))) {
    label = alias->ArtifactID;
  }
  if (!hosting::isArtifactId(label)) {
    hosting::notFound(res);
    co_return;
  }
  // A failed query looks like a missing artifact to the client unless
  // FAULT_STATUS=http says otherwise. The query is
  // short and read-only, and every request here runs it unless the row is
  // kept: the requests of one event loop send theirs together, on the
  // replica when there is one.
  const auto cached = rows_.find(label);
  std::optional<hosting::HostRow> read;
  const hosting::HostRow* row = cached.row.get();
  if (!row) {
    auto queried = co_await hosting::queryHostRow(ctx_, label, rows_, cached.ticket);
    if (!queried) {
      hosting::undecided(res);
      co_return;
    }
    read = std::move(*queried);
    if (!read) {
      hosting::notFound(res);
      co_return;
    }
    row = &*read;
  }
  // Who may see a non-public artifact is settled before anything of it is looked at.
  const auto admission = co_await hosting::decideAccess(ctx_, views_, req, res, *row);
  if (admission == hosting::Admission::Answered) co_return;
  // A kept row's expiry is the time itself, compared with this instance's clock.
  const bool expired = cached.row ? hosting::expiredNow(*row) : row->Expired;
  std::string dir = store::artifactDir(ctx_, label);
  // An alias pins its version: that one is current or kept, without a look of its own.
  if (alias) {
    auto pointed = co_await hosting::aliasVersion(ctx_, res, label, alias->Name);
    if (!pointed) co_return;
    version = *pointed;
  }
  hosting::HostRow kept;
  if (version != 0 && version != row->Version) {
    std::optional<pg::Row> found;
    if (!alias) {
      auto queried = co_await ctx_.Pool->queryRowPipelined(hosting::kKeptSQL, label, version);
      if (!queried) {
        hosting::undecided(res);
        co_return;
      }
      found.emplace(std::move(*queried));
    }
    if (found && !found->boolean(0)) {
      hosting::notFound(res);
      co_return;
    }
    // A kept version's files never change: its number names its content.
    kept = *row;
    kept.KeptVersion = version;
    kept.VersionKey = "kept/" + std::to_string(version);
    row = &kept;
    dir = store::versionDir(ctx_.Config.DataDir, label, version);
  }
  // The current version's own host, while the folder still holds the
  // version before: its tree is not there yet.
  const bool treeMissing = version != 0 && version == row->Version && row->TreeBehind;
  if (expired) {
    foundation::writePlainError(res, 410, "this artifact has expired");
    co_return;
  }
  if (row->Settings.PasswordHash && admission != hosting::Admission::Admitted &&
      !co_await hosting::admitVisitor(ctx_, req, res, *row))
    co_return;
  if (treeMissing) {
    hosting::answerUnavailable(res);
    co_return;
  }

  // The label matched the canonical form, so it names the folder directly.
  if (row->Settings.Site) {
    co_await hosting::serveSite(ctx_, sites_, req, res, dir, *row);
    co_return;
  }
  hosting::serveFiles(req, res, dir, *row);
}

}  // namespace hosting
