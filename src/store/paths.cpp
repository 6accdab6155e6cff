#include "store/paths.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/stat.h>

#include "foundation/context.h"
#include "platform/text/utf8.h"

namespace store {

namespace {

// The elements of a path one by one, skipping empty ones and ".".
struct Elements {
  std::string_view path;
  std::size_t at = 0;
  bool next(std::string_view& e) {
    while (at <= path.size()) {
      std::size_t end = path.find('/', at);
      if (end == std::string_view::npos) end = path.size();
      e = path.substr(at, end - at);
      at = end + 1;
      if (!e.empty() && e != ".") return true;
    }
    return false;
  }
};

// Cleans `p` onto the end of `out`, whose elements begin at `floor`: the
// stack of cleanPath kept in the output itself, so that cleaning allocates
// nothing but that string.
void cleanOnto(std::string& out, std::size_t floor, bool rooted, std::string_view p) {
  Elements it{p};
  std::string_view e;
  while (it.next(e)) {
    const std::size_t slash = out.rfind('/');
    const std::size_t last = slash == std::string::npos || slash < floor ? floor : slash + 1;
    if (e == "..") {
      if (out.size() > floor && std::string_view(out).substr(last) != "..") {
        out.resize(last > floor ? last - 1 : floor);
        continue;
      }
      if (rooted) continue;
    }
    if (out.size() > floor) out += '/';
    out += e;
  }
}

// Whether cleanPath would return `p` unchanged.
bool isClean(std::string_view p) {
  if (p == "/" || p == ".") return true;
  if (p.empty() || p.back() == '/') return false;
  bool dotsAllowed = p.front() != '/';  // a relative path may start with ".."s
  for (std::size_t at = p.front() == '/' ? 1 : 0; at <= p.size();) {
    std::size_t end = p.find('/', at);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view e = p.substr(at, end - at);
    if (e.empty() || e == ".") return false;
    if (e == "..") {
      if (!dotsAllowed) return false;
    } else {
      dotsAllowed = false;
    }
    at = end + 1;
  }
  return true;
}

}  // namespace

std::string cleanPath(std::string_view p) {
  const bool rooted = !p.empty() && p.front() == '/';
  std::string out;
  out.reserve(p.size() + 1);
  if (rooted) out += '/';
  cleanOnto(out, out.size(), rooted, p);
  if (out.empty()) out = ".";
  return out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  // As cleanPath(a + "/" + b), without building that string first.
  const bool rooted = a.front() == '/';
  std::string out;
  out.reserve(a.size() + b.size() + 2);
  if (rooted) out += '/';
  const std::size_t floor = out.size();
  cleanOnto(out, floor, rooted, a);
  cleanOnto(out, floor, rooted, b);
  if (out.empty()) out = ".";
  return out;
}

std::string sanitizePath(std::string_view p) {
  // Cleaned as if rooted: "/" and the elements, then without the "/".
  std::string clean = "/";
  clean.reserve(p.size() + 1);
  if (p.find('\\') == std::string_view::npos) {
    cleanOnto(clean, 1, true, p);
  } else {
    std::string slashed(p);
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    cleanOnto(clean, 1, true, slashed);
  }
  clean.erase(0, 1);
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
  if (!text::utf8::valid(p)) return std::unexpected(std::string("invalid path: not valid UTF-8"));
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

std::expected<std::string, std::string> checkedEntryPath(std::string_view p) {
  auto checked = checkedPath(p);
  if (!checked) return checked;
  const auto control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == '\x7f'; };
  if (std::any_of(p.begin(), p.end(), control))
    return std::unexpected(std::string("invalid path: contains a control character"));
  return checked;
}

bool within(std::string_view base, std::string_view target) {
  // Paths made by joinPath are clean already; only others are copied.
  std::string cleanBase, cleanTarget;
  const std::string_view b = isClean(base) ? base : std::string_view(cleanBase = cleanPath(base));
  const std::string_view t = isClean(target) ? target : std::string_view(cleanTarget = cleanPath(target));
  if (b == t) return true;
  if ((b.front() == '/') != (t.front() == '/')) return false;

  Elements eb{b}, et{t};
  std::string_view xb, xt;
  for (;;) {
    const bool moreBase = eb.next(xb);
    const bool moreTarget = et.next(xt);
    // What is left of `base` would have to be climbed out of with ".."s: the
    // target is outside (or, with a ".." left in base, not relatable at all).
    if (moreBase && (!moreTarget || xb != xt)) return false;
    // Left of the target: a leading ".." leaves the base ("..config" does not).
    if (!moreBase) return !moreTarget || xt != "..";
  }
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

std::expected<void, std::string> ensureDir(const std::string& dir, int* errOut) {
  auto fail = [errOut](const std::string& path, int err) {
    if (errOut) *errOut = err;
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

std::string artifactDir(const foundation::Context& ctx, std::string_view id) {
  return artifactDir(ctx.Config.DataDir, id);
}

std::string instanceStagingDir(const foundation::Context& ctx) {
  return instanceStagingDir(ctx.Config.DataDir, ctx.InstanceID.load());
}

}  // namespace store
