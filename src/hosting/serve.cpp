// Serving the files of an artifact on its own host.
#include "hosting/serve.h"

#include <cerrno>
#include <chrono>
#include <expected>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/http_util.h"
#include "foundation/mime.h"
#include "foundation/server.h"
#include "foundation/utf8.h"
#include "hosting/site.h"
#include "hosting/site_access.h"
#include "hosting/stored_file.h"
#include "platform/http/file_responder.h"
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
  return foundation::utf8::lower(name);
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

void notFound(http::Response& res) { foundation::writePlainError(res, 404, "404 page not found"); }

void answerFailure(http::Response& res, OpenFailure failure) {
  if (failure == OpenFailure::Unavailable)
    foundation::writePlainError(res, 503, "503 storage unavailable");
  else
    notFound(res);
}

}  // namespace

}  // namespace hosting

namespace foundation {

awaitable<void> Server::serveArtifact(Request& req, Response& res, std::string id) {
  const std::string label = foundation::utf8::lower(id);
  if (!hosting::isArtifactId(label)) {
    hosting::notFound(res);
    co_return;
  }
  // A failed query looks like a missing artifact to the client. The query is
  // short and read-only, and every request here runs it: the requests of one
  // event loop send theirs together, on the replica when there is one.
  std::vector<pg::Param> params;
  params.emplace_back(label);
  const ReplicaReads::Found anyRow = [](const pg::Result& r) { return r.rows() > 0; };
  auto found = co_await lookups.lookup(hosting::kHostSQL, std::move(params), anyRow, ReplicaReads::Batching::Pipelined);
  if (!found || found->rows() == 0) {
    hosting::notFound(res);
    co_return;
  }
  const hosting::HostRow row = hosting::readHostRow(label, pg::Row(std::move(*found)));
  if (row.Expired) {
    writePlainError(res, 410, "this artifact has expired");
    co_return;
  }
  if (row.Settings.PasswordHash && !co_await hosting::admitVisitor(*this, req, res, row)) co_return;

  // The label matched the canonical form, so it names the folder directly.
  const std::string dir = artifactDir(label);
  if (row.Settings.Site) {
    co_await hosting::serveSite(*this, req, res, dir, row);
    co_return;
  }
  // The root is the artifact's folder, so that it answers as any folder does.
  const std::string rel = store::sanitizePath(req.decodedPath());
  std::string path = rel.empty() ? dir : store::storedFile(dir, rel);
  if (!store::within(dir, path)) {
    writePlainError(res, 403, "forbidden");
    co_return;
  }

  // Opened first and examined through the descriptor, so that the size and
  // time sent are those of the bytes that go out even when the file is
  // replaced meanwhile.
  auto file = hosting::openFile(path);
  if (file && file->isDir()) {
    // A folder answers with its index file at the requested URL: no redirect.
    const std::string folder = path;
    path = store::storedFile(path, "index.html");
    file = hosting::openFile(path);
    if (file && file->isDir()) file = std::unexpected(hosting::OpenFailure::Missing);
    if (!file && file.error() == hosting::OpenFailure::Missing && row.Settings.Listing) {
      hosting::answerListing(res, folder, rel.empty() ? "/" : "/" + rel + "/", /*hideRules=*/false);
      co_return;
    }
  }
  if (!file) {
    hosting::answerFailure(res, file.error());
    co_return;
  }

  res.headers.set("X-Content-Type-Options", "nosniff");
  http::FileContent content;
  content.size = static_cast<std::int64_t>(file->st.st_size);
  content.modTime = hosting::modTime(file->st);
  content.fd = std::move(file->fd);
  http::serveContent(req, res, foundation::mimeTypeFor(path), std::move(content));
}

}  // namespace foundation
