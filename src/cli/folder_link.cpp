#include "cli/folder_link.h"

#include <boost/json.hpp>

#include "cli/file_io.h"

namespace cli {

std::optional<FolderLink> readFolderLink(const std::filesystem::path& dir) {
  const auto text = readWholeFile(dir / kFolderLinkFile);
  if (!text) return std::nullopt;
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(*text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto* url = v.as_object().if_contains("url");
  const auto* id = v.as_object().if_contains("artifact");
  if (!url || !id || !url->is_string() || !id->is_string() || id->as_string().empty()) return std::nullopt;
  FolderLink link{std::string(url->as_string()), std::string(id->as_string()), {}};
  if (const auto* hashes = v.as_object().if_contains("hashes"); hashes && hashes->is_object()) {
    for (const auto& [path, entry] : hashes->as_object()) {
      const auto* pair = entry.if_array();
      if (pair && pair->size() == 2 && (*pair)[0].is_string() && (*pair)[1].is_string())
        link.Hashes.emplace(std::string(path),
                            std::pair{std::string((*pair)[0].as_string()), std::string((*pair)[1].as_string())});
    }
  }
  return link;
}

std::expected<void, std::string> writeFolderLink(const std::filesystem::path& dir, const FolderLink& link) {
  boost::json::object o;
  o["url"] = link.URL;
  o["artifact"] = link.Artifact;
  if (!link.Hashes.empty()) {
    boost::json::object hashes;
    hashes.reserve(link.Hashes.size());
    for (const auto& [path, entry] : link.Hashes) hashes[path] = boost::json::array{entry.first, entry.second};
    o["hashes"] = std::move(hashes);
  }
  return replaceFile(dir / kFolderLinkFile, boost::json::serialize(o) + "\n", 0644);
}

}  // namespace cli
