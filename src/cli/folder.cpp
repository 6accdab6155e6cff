#include "cli/folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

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

// One pass over the tree: each folder is opened relative to its parent's
// descriptor and its entries are looked at relative to its own, so no path is
// resolved from the root again. The entry's type from the directory read is
// trusted; only links (and file systems that do not tell) cost a stat beyond
// the one every regular file needs for its stamp.
struct Walk {
  const fs::path& root;
  const IgnoreRules& rules;
  FolderFiles& out;
  std::string rootPrefix;  // the root's path with a trailing '/', for Source

  std::string errorText(const std::string& path, int err) const {
    return "cannot read " + (path.empty() ? root : root / path).string() + ": " + std::strerror(err);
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
          out.Skipped.push_back(path + ": " + std::strerror(err));
          continue;
        }
        link = S_ISLNK(st.st_mode);
        known = !link;
        type = link ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      // A link counts as what it points at.
      if (link || type == DT_REG) {
        if (!known && ::fstatat(fd, e->d_name, &st, 0) != 0) {
          const int err = errno;
          if (link) {
            out.Skipped.push_back(path + ": " + std::strerror(err));
            continue;
          }
          return std::unexpected(errorText(path, err));
        }
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }

      if (type == DT_DIR) {
        if (rules.ignored(path, true)) continue;
        // Links to folders are not followed: they could lead in a circle.
        if (link) {
          out.Skipped.push_back(path + ": a link to a folder");
          continue;
        }
        const int sub = ::openat(fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
          const int err = errno;
          return std::unexpected(errorText(path, err));
        }
        if (auto r = folder(sub, path); !r) return r;
      } else if (type == DT_REG) {
        if (rules.ignored(path, false)) continue;
        out.Files.push_back(LocalFile{path, rootPrefix + path, static_cast<std::uint64_t>(st.st_size), stampOf(st)});
      } else if (!rules.ignored(path, false)) {
        out.Skipped.push_back(path + ": not a regular file");
      }
    }
  }
};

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
  FolderFiles out;
  std::string rootPrefix = root.string();
  if (rootPrefix.empty() || rootPrefix.back() != '/') rootPrefix += '/';
  Walk walk{root, rules, out, std::move(rootPrefix)};
  if (auto r = walk.folder(fd, ""); !r) return std::unexpected(r.error());
  std::sort(out.Files.begin(), out.Files.end(), [](const auto& a, const auto& b) { return a.Path < b.Path; });
  return out;
}

}  // namespace cli
