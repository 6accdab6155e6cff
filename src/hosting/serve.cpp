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

constexpr std::string_view kExistsSQL = "SELECT EXISTS(SELECT 1 FROM artifacts WHERE id = $1)";
// For a version's host: the artifact's current version, when version $2 is
// the current one or a kept one.
constexpr std::string_view kVersionSQL =
    "SELECT a.version FROM artifacts a WHERE a.id = $1 AND (a.version = $2 OR EXISTS "
    "(SELECT 1 FROM artifact_versions v WHERE v.artifact_id = a.id AND v.version = $2))";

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

// A file opened for sending, with what fstat said about it.
struct OpenFile {
  http::UniqueFd fd;
  struct stat st {};
};

// Why a file could not be served.
enum class OpenFailure {
  Missing,      // nothing of use under that name: 404
  Unavailable,  // the storage failed; the file may well exist: 503
};

// Names that cannot be there: the path does not exist, runs through a file,
// or is too long to exist. Every other error (EIO, ESTALE on a network
// mount, EACCES, EMFILE, ...) says nothing about the file itself.
bool meansMissing(int err) { return err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG; }

// Opens `path` for reading. Opening without blocking keeps a FIFO from
// stalling the thread; only folders and regular files are of use to the
// caller, anything else counts as missing.
std::expected<OpenFile, OpenFailure> openFile(const std::string& path) {
  OpenFile f;
  f.fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!f.fd) return std::unexpected(meansMissing(errno) ? OpenFailure::Missing : OpenFailure::Unavailable);
  if (::fstat(f.fd.get(), &f.st) != 0) return std::unexpected(OpenFailure::Unavailable);
  if (!S_ISREG(f.st.st_mode) && !S_ISDIR(f.st.st_mode)) return std::unexpected(OpenFailure::Missing);
  return f;
}

std::chrono::system_clock::time_point modTime(const struct stat& st) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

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
  std::string label = foundation::utf8::lower(id);
  std::string dir;
  if (auto kept = hosting::versionLabel(label); kept && hosting::isArtifactId(kept->first)) {
    // A version's own host, served as the artifact's is, from the version's
    // folder (the artifact folder when it is the current one).
    auto row = co_await db->queryRowPipelined(hosting::kVersionSQL, kept->first, kept->second);
    if (!row) {
      hosting::notFound(res);
      co_return;
    }
    dir = row->int64(0) == kept->second ? artifactDir(kept->first)
                                        : store::versionDir(cfg.DataDir, kept->first, kept->second);
  } else {
    if (!hosting::isArtifactId(label)) {
      hosting::notFound(res);
      co_return;
    }
    // A failed query looks like a missing artifact to the client. The query is
    // short and read-only, and every request here runs it: the requests of one
    // event loop send theirs together.
    auto exists = co_await db->queryRowPipelined(hosting::kExistsSQL, label);
    if (!exists || !exists->boolean(0)) {
      hosting::notFound(res);
      co_return;
    }
    // The label matched the canonical form, so it names the folder directly.
    dir = artifactDir(label);
  }
  std::string rel = store::sanitizePath(req.decodedPath());
  if (rel.empty()) rel = "index.html";
  std::string path = store::storedFile(dir, rel);
  if (!store::within(dir, path)) {
    writePlainError(res, 403, "forbidden");
    co_return;
  }

  // Opened first and examined through the descriptor, so that the size and
  // time sent are those of the bytes that go out even when the file is
  // replaced meanwhile.
  auto file = hosting::openFile(path);
  if (file && S_ISDIR(file->st.st_mode)) {
    // A folder answers with its index file at the requested URL: no redirect.
    path = store::storedFile(path, "index.html");
    file = hosting::openFile(path);
    if (file && S_ISDIR(file->st.st_mode)) file = std::unexpected(hosting::OpenFailure::Missing);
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
