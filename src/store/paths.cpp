#include "store/paths.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <sys/stat.h>

#include "foundation/server.h"
#include "foundation/utf8.h"

namespace store {

namespace {

// The elements of a cleaned path ("." and "/" have none).
std::vector<std::string_view> elements(std::string_view clean) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < clean.size()) {
    std::size_t j = clean.find('/', i);
    if (j == std::string_view::npos) j = clean.size();
    std::string_view e = clean.substr(i, j - i);
    if (!e.empty() && e != ".") out.push_back(e);
    i = j + 1;
  }
  return out;
}

}  // namespace

std::string cleanPath(std::string_view p) {
  const bool rooted = !p.empty() && p.front() == '/';
  std::vector<std::string_view> stack;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!stack.empty() && stack.back() != "..") {
        stack.pop_back();
      } else if (!rooted) {
        stack.push_back(e);
      }
      continue;
    }
    stack.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < stack.size(); ++k) {
    if (k > 0) out += '/';
    out += stack[k];
  }
  if (out.empty()) out = ".";
  return out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return cleanPath(joined);
}

std::string sanitizePath(std::string_view p) {
  std::string rooted = "/";
  rooted.reserve(p.size() + 1);
  for (char c : p) rooted += c == '\\' ? '/' : c;

  std::string clean = cleanPath(rooted);
  clean.erase(0, 1);  // the leading "/"
  if (clean.empty() || clean == ".") return {};

  // Cleaning already excludes these; the check keeps the stored-path rules
  // true whatever cleanPath does.
  std::size_t i = 0;
  while (i <= clean.size()) {
    std::size_t j = clean.find('/', i);
    if (j == std::string::npos) j = clean.size();
    std::string_view e(clean.data() + i, j - i);
    if (e.empty() || e == "." || e == "..") return {};
    i = j + 1;
  }
  if (clean.size() > kMaxStoredPath) return {};
  if (clean.find('\0') != std::string::npos) return {};
  return clean;
}

std::expected<std::string, std::string> checkedPath(std::string_view p) {
  // The database keeps paths as UTF-8 text, which holds neither.
  if (p.find('\0') != std::string_view::npos) return std::unexpected(std::string("invalid path: contains a NUL byte"));
  if (!foundation::utf8::valid(p)) return std::unexpected(std::string("invalid path: not valid UTF-8"));
  std::string clean = sanitizePath(p);
  for (std::size_t i = 0; i < clean.size();) {
    std::size_t j = clean.find('/', i);
    if (j == std::string::npos) j = clean.size();
    if (j - i > kMaxPathElement)
      return std::unexpected("invalid path: an element is longer than " + std::to_string(kMaxPathElement) + " bytes");
    i = j + 1;
  }
  return clean;
}

bool within(std::string_view base, std::string_view target) {
  const std::string b = cleanPath(base);
  const std::string t = cleanPath(target);
  if (b == t) return true;
  if ((b.front() == '/') != (t.front() == '/')) return false;

  const auto eb = elements(b);
  const auto et = elements(t);
  std::size_t common = 0;
  while (common < eb.size() && common < et.size() && eb[common] == et[common]) ++common;
  // What is left of `base` would have to be climbed out of with ".."s: the
  // target is outside (or, with a ".." left in base, not relatable at all).
  if (common < eb.size()) return false;
  // Left of the target: a leading ".." leaves the base ("..config" does not).
  return common == et.size() || et[common] != "..";
}

std::string stagingDir(std::string_view dataDir) { return joinPath(dataDir, "tmp"); }

std::string instanceStagingDir(std::string_view dataDir, std::int64_t instanceID) {
  return joinPath(stagingDir(dataDir), std::to_string(instanceID));
}

std::string relativeToData(std::string_view dataDir, std::string_view path) {
  const std::string base = cleanPath(dataDir);
  std::string p = cleanPath(path);
  if (base == ".") return p;
  if (p.size() > base.size() && p.starts_with(base) && (base == "/" || p[base.size()] == '/'))
    return p.substr(base == "/" ? 1 : base.size() + 1);
  return p;
}

std::string artifactsRoot(std::string_view dataDir) { return joinPath(dataDir, "artifacts"); }

std::string versionsDir(std::string_view dataDir, std::string_view id) {
  return joinPath(joinPath(dataDir, "versions"), id);
}

std::string versionDir(std::string_view dataDir, std::string_view id, std::int64_t version) {
  return joinPath(versionsDir(dataDir, id), std::to_string(version));
}

std::string artifactDir(std::string_view dataDir, std::string_view id) {
  return joinPath(artifactsRoot(dataDir), id);
}

std::string storedFile(std::string_view dir, std::string_view storedPath) { return joinPath(dir, storedPath); }

std::expected<void, std::string> ensureDir(const std::string& dir) {
  auto fail = [](const std::string& path, int err) {
    return std::unexpected("mkdir " + path + ": " + std::strerror(err));
  };
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(dir, ENOTDIR);
  }
  // Make each missing folder from the top down; one made meanwhile by a
  // concurrent request counts as made.
  for (std::size_t i = 1; i <= dir.size(); ++i) {
    if (i < dir.size() && dir[i] != '/') continue;
    const std::string prefix = dir.substr(0, i);
    if (::mkdir(prefix.c_str(), 0755) == 0) continue;
    const int err = errno;
    if (err != EEXIST) return fail(prefix, err);
    if (::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(prefix, ENOTDIR);
  }
  return {};
}

}  // namespace store

namespace foundation {

std::string Server::artifactDir(std::string_view id) const { return store::artifactDir(cfg.DataDir, id); }

std::string Server::stagingDir() const { return store::instanceStagingDir(cfg.DataDir, instanceID.load()); }

}  // namespace foundation
