#include "cli/folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "cli/file_io.h"
#include "cli/folder_link.h"
#include "cli/ignore_rules.h"

namespace cli {

namespace fs = std::filesystem;

namespace {

std::string stampOf(const struct stat& st) {
  // size:mtime:ctime:inode, the times as seconds.nanoseconds (not padded).
  std::string out;
  out.reserve(64);
  auto num = [&out](auto v, std::string_view after) {
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
    out += after;
  };
  num(static_cast<long long>(st.st_size), ":");
  num(static_cast<long long>(st.st_mtim.tv_sec), ".");
  num(static_cast<long>(st.st_mtim.tv_nsec), ":");
  num(static_cast<long long>(st.st_ctim.tv_sec), ".");
  num(static_cast<long>(st.st_ctim.tv_nsec), ":");
  num(static_cast<unsigned long long>(st.st_ino), "");
  return out;
}

bool alwaysLeftOut(std::string_view name, bool atRoot) {
  return name == ".git" || name == kFolderLinkFile || (atRoot && name == kIgnoreFile);
}

// Closes the directory stream (and with it its descriptor) when it goes.
struct DirStream {
  DIR* dir = nullptr;
  ~DirStream() {
    if (dir) ::closedir(dir);
  }
};

// At most this many threads read folders at once: the walk is mostly system
// calls, and past a few threads they wait on each other in the kernel.
constexpr unsigned kMaxWalkers = 4;
// Folders waiting for a walker hold a descriptor each: past this many, a
// walker reads a subfolder itself, depth first, as a single walker would.
constexpr std::size_t kMaxQueued = 64;

// What the walkers share: folders still to read (each opened relative to its
// parent's descriptor, which it owns), and the first failure, which stops
// them all.
struct WalkQueue {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::pair<int, std::string>> pending;  // descriptor, path
  unsigned busy = 0;                                  // walkers reading a folder
  std::optional<std::string> error;
  std::atomic<bool> failed{false};
  std::vector<std::jthread> helpers;
  unsigned maxHelpers = 0;
  FolderFiles merged;

  ~WalkQueue() {
    for (auto& p : pending) ::close(p.first);
  }
};

// One walker: each folder is opened relative to its parent's descriptor and
// its entries are looked at relative to its own, so no path is resolved from
// the root again. The entry's type from the directory read is trusted; only
// links (and file systems that do not tell) cost a stat beyond the one every
// regular file needs for its stamp.
struct Walk {
  const fs::path& root;
  const IgnoreRules& rules;
  const std::string& rootPrefix;  // the root's path with a trailing '/', for Source
  const std::string& realRoot;    // the root with every link resolved, with a trailing '/'
  WalkQueue& queue;
  FolderFiles out;

  // Whether a path of the folder is one the deploy leaves out, looked at
  // element by element (the walk itself never enters a folder left out).
  bool leftOut(std::string_view rel, bool isFolder) const {
    for (std::size_t start = 0;;) {
      const auto slash = rel.find('/', start);
      const auto name = rel.substr(start, slash == std::string_view::npos ? slash : slash - start);
      const bool last = slash == std::string_view::npos;
      if (alwaysLeftOut(name, start == 0)) return true;
      if (rules.ignored(rel.substr(0, slash), !last || isFolder)) return true;
      if (last) return false;
      start = slash + 1;
    }
  }

  // A link: followed when what it leads to, every link on the way resolved,
  // is in the folder and not left out; `st` then holds what it leads to and
  // `source` its path. Else why it is passed over, or "" when the link
  // itself is ignored.
  std::optional<std::string> followLink(const std::string& path, struct stat& st, std::string& source) const {
    const std::string at = rootPrefix + path;
    char* real = ::realpath(at.c_str(), nullptr);
    const int err = errno;
    if (!real) {
      if (rules.ignored(path, false)) return "";
      if (err == ENOENT) return "a link whose target does not exist";
      if (err == ELOOP) return "a link that leads in a circle";
      return std::string("a link that cannot be followed: ") + std::strerror(err);
    }
    source = real;
    std::free(real);
    if (::stat(source.c_str(), &st) != 0) {
      const int serr = errno;
      return rules.ignored(path, false) ? "" : std::string("a link that cannot be followed: ") + std::strerror(serr);
    }
    const bool isFolder = S_ISDIR(st.st_mode);
    if (rules.ignored(path, isFolder)) return "";
    if (source + '/' != realRoot && !source.starts_with(realRoot)) return "a link to a target outside the folder";
    if (source + '/' != realRoot && leftOut(std::string_view(source).substr(realRoot.size()), isFolder))
      return "a link to a path the deploy leaves out";
    return std::nullopt;
  }

  std::string errorText(const std::string& path, int err) const {
    return "cannot read " + (path.empty() ? root : root / path).string() + ": " + std::strerror(err);
  }

  void fail(std::string text) {
    std::lock_guard lock(queue.mu);
    if (!queue.error) queue.error = std::move(text);
    queue.failed = true;
    queue.changed.notify_all();
  }

  // Hands a subfolder to another walker, starting one if fewer run than may;
  // false when the queue is full and the caller should read it itself.
  bool offer(int fd, const std::string& path);

  // Takes folders from the queue until none is left and no walker could add one.
  void run() {
    std::unique_lock lock(queue.mu);
    for (;;) {
      if (queue.failed) break;
      if (!queue.pending.empty()) {
        auto [fd, path] = std::move(queue.pending.back());
        queue.pending.pop_back();
        ++queue.busy;
        lock.unlock();
        if (auto r = folder(fd, path); !r) fail(std::move(r.error()));
        lock.lock();
        --queue.busy;
        if (queue.busy == 0 && queue.pending.empty()) queue.changed.notify_all();
        continue;
      }
      if (queue.busy == 0) break;
      queue.changed.wait(lock);
    }
    auto& m = queue.merged;
    m.Files.insert(m.Files.end(), std::make_move_iterator(out.Files.begin()), std::make_move_iterator(out.Files.end()));
    m.Skipped.insert(m.Skipped.end(), std::make_move_iterator(out.Skipped.begin()),
                     std::make_move_iterator(out.Skipped.end()));
  }

  // `fd` is owned: the stream made of it closes it.
  std::expected<void, std::string> folder(int fd, const std::string& prefix) {
    DirStream stream{::fdopendir(fd)};
    if (!stream.dir) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(errorText(prefix, err));
    }
    std::string path = prefix;
    if (!path.empty()) path += '/';
    const std::size_t base = path.size();
    for (;;) {
      if (queue.failed) return {};
      errno = 0;
      const dirent* e = ::readdir(stream.dir);
      if (!e) {
        const int err = errno;
        if (err != 0) return std::unexpected(errorText(prefix, err));
        return {};
      }
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (alwaysLeftOut(name, prefix.empty())) continue;
      path.resize(base);
      path += name;

      struct stat st {};
      bool known = false;  // st holds what the entry names (links followed)
      bool link = e->d_type == DT_LNK;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          const int err = errno;
          out.Skipped.push_back({path, std::strerror(err)});
          continue;
        }
        link = S_ISLNK(st.st_mode);
        known = !link;
        type = link ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      // A link counts as what it points at, read from there.
      std::string source;
      if (link) {
        if (auto passed = followLink(path, st, source)) {
          if (!passed->empty()) out.Skipped.push_back({path, std::move(*passed)});
          continue;
        }
        known = true;
      }
      if (link || type == DT_REG) {
        if (!known && ::fstatat(fd, e->d_name, &st, 0) != 0) {
          const int err = errno;
          return std::unexpected(errorText(path, err));
        }
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }

      if (type == DT_DIR) {
        if (rules.ignored(path, true)) continue;
        // Links to folders are not followed: they could lead in a circle.
        if (link) {
          out.Skipped.push_back({path, "a link to a folder"});
          continue;
        }
        const int sub = ::openat(fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
          const int err = errno;
          return std::unexpected(errorText(path, err));
        }
        if (offer(sub, path)) continue;
        if (auto r = folder(sub, path); !r) return r;
      } else if (type == DT_REG) {
        if (rules.ignored(path, false)) continue;
        out.Files.push_back(LocalFile{path, link ? std::move(source) : rootPrefix + path,
                                      static_cast<std::uint64_t>(st.st_size), stampOf(st)});
      } else if (!rules.ignored(path, false)) {
        out.Skipped.push_back({path, "not a regular file"});
      }
    }
  }
};

bool Walk::offer(int fd, const std::string& path) {
  std::lock_guard lock(queue.mu);
  if (queue.pending.size() >= kMaxQueued) return false;
  queue.pending.emplace_back(fd, path);
  // A helper for the folder that waits, while fewer than allowed run. It
  // takes what this walker refers to, not this walker, which may end first.
  if (queue.helpers.size() < queue.maxHelpers) {
    queue.helpers.emplace_back([&root = root, &rules = rules, &rootPrefix = rootPrefix, &realRoot = realRoot,
                                &queue = queue] {
      Walk helper{root, rules, rootPrefix, realRoot, queue, {}};
      helper.run();
    });
  }
  queue.changed.notify_one();
  return true;
}

}  // namespace

std::expected<FolderFiles, std::string> listFolder(const fs::path& root) {
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    struct stat st {};
    if (::stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      return std::unexpected("cannot read " + root.string() + ": " + std::strerror(err));
    return std::unexpected(root.string() + " is not a folder");
  }
  const IgnoreRules rules = IgnoreRules::parse(readWholeFile(root / kIgnoreFile).value_or(std::string()));
  std::string rootPrefix = root.string();
  if (rootPrefix.empty() || rootPrefix.back() != '/') rootPrefix += '/';
  std::string realRoot;
  if (char* real = ::realpath(root.c_str(), nullptr)) {
    realRoot = real;
    std::free(real);
  } else {
    const int err = errno;
    ::close(fd);
    return std::unexpected("cannot read " + root.string() + ": " + std::strerror(err));
  }
  if (realRoot.back() != '/') realRoot += '/';
  WalkQueue queue;
  queue.maxHelpers = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxWalkers) - 1;
  queue.pending.emplace_back(fd, "");
  Walk walk{root, rules, rootPrefix, realRoot, queue, {}};
  walk.run();
  for (auto& t : queue.helpers) t.join();
  if (queue.error) return std::unexpected(std::move(*queue.error));
  FolderFiles out = std::move(queue.merged);
  std::sort(out.Files.begin(), out.Files.end(), [](const auto& a, const auto& b) { return a.Path < b.Path; });
  // Walkers finish in any order; what was passed over is told in path order.
  std::sort(out.Skipped.begin(), out.Skipped.end(), [](const auto& a, const auto& b) { return a.Path < b.Path; });
  return out;
}

}  // namespace cli
