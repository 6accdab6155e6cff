/*
 * Keeps a folder's deploy record as one JSON object and decides whether a deploy may follow it.
 * Reading copies the values out of the parsed document into a FolderLink, whose entries are put in
 * path order because find depends on it. The judgement compares that link with the service URL,
 * the folder's identity and the stamps of the files at hand. Writing builds the text directly, in
 * the form the reader expects.
 */
#include "cli/folder_link.h"

#include <sys/stat.h>
#include <charconv>

#include <boost/json.hpp>

#include "cli/by_path.h"
#include "cli/file_io.h"
#include "cli/folder.h"
#include "cli/json_text.h"

namespace cli {

namespace json = boost::json;

const RecordedFile* FolderLink::find(std::string_view path) const { return findByPath(Files, path); }

// stat follows symbolic links, so a folder reached through a link has the same identity as when it
// is named directly. A folder that cannot be examined gives nullopt.
std::optional<FolderIdentity> folderIdentity(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
  return FolderIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

LinkTrust judgeFolderLink(const FolderLink& link, const std::optional<FolderIdentity>& here, std::string_view url,
                          const std::vector<LocalFile>& files) {
  if (link.URL != url) return LinkTrust::OtherService;
  // A recorded identity decides alone: when it differs, or `here` is unknown, matching stamps are
  // not considered. Only a record without one goes on to the loop, where a single file with an
  // equal stamp is enough.
  if (link.Folder) return here && *link.Folder == *here ? LinkTrust::Trusted : LinkTrust::OtherFolder;
  for (const auto& f : files)
    if (const RecordedFile* r = link.find(f.Path); r && r->Stamp == f.Stamp) return LinkTrust::Trusted;
  return LinkTrust::Unproven;
}

namespace {

// Boost.JSON stores a whole number as int64 when it fits and as uint64 only above that, so 42
// arrives signed and 2^63 unsigned. Negative numbers, fractions and other types give nullopt.
std::optional<std::uint64_t> unsignedOf(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v && v->is_uint64()) return v->as_uint64();
  if (v && v->is_int64() && v->as_int64() >= 0) return static_cast<std::uint64_t>(v->as_int64());
  return std::nullopt;
}

}  // namespace

std::optional<FolderLink> readFolderLink(const std::filesystem::path& dir) {
  const auto text = readWholeFile(dir / kFolderLinkFile);
  if (!text) return std::nullopt;
  // The record is read once and copied out: its values live in one arena
  // that goes at the end, not in an allocation each.
  json::monotonic_resource arena(text->size() * 2);
  boost::system::error_code ec;
  const json::value v = json::parse(*text, ec, &arena);
  if (ec || !v.is_object()) return std::nullopt;
  const auto* url = v.as_object().if_contains("url");
  const auto* id = v.as_object().if_contains("artifact");
  if (!url || !id || !url->is_string() || !id->is_string() || id->as_string().empty()) return std::nullopt;
  // The strings are copied because `v` and its arena end with this function, while the link is
  // returned.
  FolderLink link{std::string(url->as_string()), std::string(id->as_string()), {}, {}};
  if (const auto* folder = v.as_object().if_contains("folder")) {
    // A record that names its folder in another form names none that could match.
    const auto* o = folder->if_object();
    const auto device = o ? unsignedOf(*o, "device") : std::nullopt;
    const auto inode = o ? unsignedOf(*o, "inode") : std::nullopt;
    // The filler keeps Folder set, so the judgement answers OtherFolder; an empty Folder would let
    // the stamps vouch for the record.
    link.Folder = device && inode ? FolderIdentity{*device, *inode} : FolderIdentity{~0ull, ~0ull};
  }
  if (const auto* hashes = v.as_object().if_contains("hashes"); hashes && hashes->is_object()) {
    link.Files.reserve(hashes->as_object().size());
    for (const auto& [path, entry] : hashes->as_object()) {
      const auto* pair = entry.if_array();
      // An entry of another shape is dropped by itself, and the rest of the record still counts.
      if (pair && pair->size() == 2 && (*pair)[0].is_string() && (*pair)[1].is_string())
        link.Files.push_back(RecordedFile{std::string(path), std::string((*pair)[0].as_string()),
                                          std::string((*pair)[1].as_string())});
    }
    // Written in path order; a record put together otherwise is ordered here.
    sortByPath(link.Files);
  }
  return link;
}

std::expected<void, std::string> writeFolderLink(const std::filesystem::path& dir, const FolderLink& link) {
  // Written straight into one text, in the form a JSON writer gives
  // (members in this order, no blanks), without a document in between.
  std::string out;
  // An estimate only: escaped characters can make the text longer, and the string then grows.
  std::size_t size = link.URL.size() + link.Artifact.size() + 64;
  for (const auto& f : link.Files) size += f.Path.size() + f.Stamp.size() + f.Sha256.size() + 16;
  out.reserve(size);
  auto add = [&out](std::string_view s) { appendJSONString(out, s); };
  out += "{\"url\":";
  add(link.URL);
  out += ",\"artifact\":";
  add(link.Artifact);
  if (link.Folder) {
    // The largest 64-bit value has 20 digits, so to_chars always has room. It writes no
    // terminator, hence the append up to the returned pointer.
    char buf[24];
    out += ",\"folder\":{\"device\":";
    out.append(buf, std::to_chars(buf, buf + sizeof buf, link.Folder->Device).ptr);
    out += ",\"inode\":";
    out.append(buf, std::to_chars(buf, buf + sizeof buf, link.Folder->Inode).ptr);
    out += '}';
  }
  if (!link.Files.empty()) {
    out += ",\"hashes\":{";
    bool first = true;
    for (const auto& f : link.Files) {
      if (!first) out += ',';
      first = false;
      add(f.Path);
      out += ":[";
      add(f.Stamp);
      out += ',';
      add(f.Sha256);
      out += ']';
    }
    out += '}';
  }
  out += "}\n";
  return replaceFile(dir / kFolderLinkFile, out, 0644);
}

}  // namespace cli
