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
  return FolderLink{std::string(url->as_string()), std::string(id->as_string())};
}

std::expected<void, std::string> writeFolderLink(const std::filesystem::path& dir, const FolderLink& link) {
  boost::json::object o;
  o["url"] = link.URL;
  o["artifact"] = link.Artifact;
  return replaceFile(dir / kFolderLinkFile, boost::json::serialize(o) + "\n", 0644);
}

}  // namespace cli
