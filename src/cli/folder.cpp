#include "cli/folder.h"

#include <sys/stat.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "cli/folder_link.h"
#include "cli/ignore_rules.h"

namespace cli {

namespace fs = std::filesystem;

namespace {

std::string stampOf(const struct stat& st) {
  auto ns = [](const timespec& t) { return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec); };
  return std::to_string(st.st_size) + ":" + ns(st.st_mtim) + ":" + ns(st.st_ctim) + ":" + std::to_string(st.st_ino);
}

bool alwaysLeftOut(const std::string& name, bool atRoot) {
  return name == ".git" || name == kFolderLinkFile || (atRoot && name == kIgnoreFile);
}

struct Walk {
  const IgnoreRules& rules;
  FolderFiles& out;

  std::expected<void, std::string> folder(const fs::path& dir, const std::string& prefix) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::unexpected("cannot read " + dir.string() + ": " + ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return std::unexpected("cannot read " + dir.string() + ": " + ec.message());
      const fs::path& source = it->path();
      const std::string name = source.filename().string();
      if (alwaysLeftOut(name, prefix.empty())) continue;
      const std::string path = prefix.empty() ? name : prefix + "/" + name;
      // The entry knows its type from the directory read; only a link needs
      // a look at what it points at, which it then counts as.
      const bool link = it->is_symlink(ec);
      const fs::file_status st = link ? fs::status(source, ec) : it->symlink_status(ec);
      if (ec) {
        out.Skipped.push_back(path + ": " + ec.message());
        ec.clear();
        continue;
      }
      if (fs::is_directory(st)) {
        if (rules.ignored(path, true)) continue;
        // Links to folders are not followed: they could lead in a circle.
        if (link) {
          out.Skipped.push_back(path + ": a link to a folder");
          continue;
        }
        if (auto r = folder(source, path); !r) return r;
      } else if (fs::is_regular_file(st)) {
        if (rules.ignored(path, false)) continue;
        struct stat info {};
        if (::stat(source.c_str(), &info) != 0)
          return std::unexpected("cannot read " + source.string() + ": " + std::strerror(errno));
        const auto size = static_cast<std::uint64_t>(info.st_size);
        out.Files.push_back(LocalFile{path, source, size, stampOf(info)});
      } else if (!rules.ignored(path, false)) {
        out.Skipped.push_back(path + ": not a regular file");
      }
    }
    return {};
  }
};

}  // namespace

std::expected<FolderFiles, std::string> listFolder(const fs::path& root) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return std::unexpected(root.string() + " is not a folder");
  std::string ignoreText;
  if (std::ifstream in(root / kIgnoreFile); in) {
    std::ostringstream buf;
    buf << in.rdbuf();
    ignoreText = buf.str();
  }
  const IgnoreRules rules = IgnoreRules::parse(ignoreText);
  FolderFiles out;
  Walk walk{rules, out};
  if (auto r = walk.folder(root, ""); !r) return std::unexpected(r.error());
  std::sort(out.Files.begin(), out.Files.end(), [](const auto& a, const auto& b) { return a.Path < b.Path; });
  return out;
}

}  // namespace cli
