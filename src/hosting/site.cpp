/*
 * Answers a request from an artifact's folder, either in site mode, with rules, digests and
 * encodings, or in files mode, from the folder alone. Both modes build a SiteView and a DiskTree,
 * let resolve choose the answer, and hand its Resolution to answer together with the same tree.
 * That tree is the state they share: open keeps each regular file it finds, and answer takes the
 * chosen one out again to send it. Site mode first awaits versionOf, which gets the rules and
 * digests from the cache or else from disk and database. The HostRow steering both comes from
 * readHostRow.
 */
#include "hosting/site.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/http_util.h"
#include "hosting/site_cache.h"
#include "hosting/site_resolve.h"
#include "hosting/stored_file.h"
#include "platform/http/file_responder.h"
#include "platform/http/html.h"
#include "platform/http/mime.h"
#include "platform/http/negotiate.h"
#include "platform/http/percent_encoding.h"
#include "store/paths.h"

namespace hosting {

using http::mimeTypeFor;

namespace {

// Under HTTP caching rules a cache may store the answer but must check with the server before each
// reuse, so changed files show on the next request. A Cache-Control among the resolution's headers
// replaces this value.
constexpr std::string_view kDefaultCacheControl = "public, max-age=0, must-revalidate";

// The artifact folder's files as the resolver sees them. A regular file
// found is kept open, so that the size and time sent are those of the bytes
// that go out even when the file is replaced meanwhile.
class DiskTree final : public SiteTree {
 public:
  // Only a reference to dir is kept, so the caller's string must outlive the tree.
  explicit DiskTree(const std::string& dir) : dir_(dir) {}

  // The containment check comes before the file is opened, so a path that leaves the folder is
  // never opened here. A storage failure is kept apart from a missing file, because the one must
  // end in 503 and the other may become 404.
  Entry open(const std::string& rel) override {
    const std::string path = pathOf(rel);
    if (!store::within(dir_, path)) return Entry::Outside;
    auto f = openFile(path);
    if (!f) return f.error() == OpenFailure::Unavailable ? Entry::Unavailable : Entry::Missing;
    if (f->isDir()) return Entry::Folder;
    opened_.emplace_back(rel, std::move(*f));
    return Entry::File;
  }

  // Only looks: nothing is opened or kept, so a file known through this call alone cannot be had
  // from take.
  bool isRegular(const std::string& rel) override {
    struct stat st {};
    return ::stat(store::storedFile(dir_, rel).c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }

  // The file that open found under `rel`, handed over.
  std::optional<OpenFile> take(const std::string& rel) {
    // The newest entry for a name wins. The entry stays in the list after its file is moved out,
    // so each name can be taken only once.
    for (auto it = opened_.rbegin(); it != opened_.rend(); ++it)
      if (it->first == rel) return std::move(it->second);
    return std::nullopt;
  }

  // The file-system path of stored path `rel`.
  std::string pathOf(const std::string& rel) const { return rel.empty() ? dir_ : store::storedFile(dir_, rel); }

 private:
  const std::string& dir_;
  std::vector<std::pair<std::string, OpenFile>> opened_;
};

// Sends an open file through the file responder (ranges, preconditions, HEAD).
void sendContent(http::Request& req, http::Response& res, const std::string& rel, OpenFile file) {
  res.headers.set("X-Content-Type-Options", "nosniff");
  http::FileContent content;
  content.size = static_cast<std::int64_t>(file.st.st_size);
  content.modTime = modTime(file.st);
  content.fd = std::move(file.fd);
  http::serveContent(req, res, mimeTypeFor(rel), std::move(content));
}

// Sends a whole file with `status`, whatever the request's ranges and
// preconditions: a 404 page.
void sendWhole(http::Response& res, int status, const std::string& rel, OpenFile file) {
  res.status = status;
  res.headers.set("Content-Type", mimeTypeFor(rel));
  res.headers.set("X-Content-Type-Options", "nosniff");
  res.body.clear();
  res.segments.clear();
  // An empty file gets no segment, and the body cleared above is then the whole answer.
  if (file.st.st_size > 0) {
    http::BodySegment piece;
    piece.fromFile = true;
    piece.length = static_cast<std::int64_t>(file.st.st_size);
    res.segments.push_back(piece);
    res.file = std::move(file.fd);
  }
}

// Writes a resolution's answer. Site mode adds what files mode never sends:
// Vary, Content-Encoding, ETag, Cache-Control and the rules' headers.
void answer(http::Request& req, http::Response& res, DiskTree& tree, bool site, Resolution& r) {
  // Set outside the visit, so that redirects and 404 answers carry Vary as well as files do.
  if (r.vary || r.varyAccept)
    res.headers.set("Vary", r.vary && r.varyAccept ? "Accept, Accept-Encoding" : r.vary ? "Accept-Encoding" : "Accept");
  std::visit(
      [&](auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, Redirect>) {
          foundation::writeRedirect(res, a.status, a.location);
        } else if constexpr (std::is_same_v<A, Serve>) {
          // The bytes come from the encoded file when there is one, but the type still follows the
          // plain name: with file "app.js" and encoded "app.js.gz", the second is sent with the
          // type of the first.
          auto file = tree.take(a.encoded.empty() ? a.file : a.encoded);
          if (!file) return answerUnavailable(res);  // every file served was found by open
          // Any status but 200 goes out whole, without an ETag or the default Cache-Control, as
          // ranges and preconditions do not apply to it.
          if (a.status != 200) return sendWhole(res, a.status, a.file, std::move(*file));
          if (site) {
            if (!a.coding.empty()) res.headers.set("Content-Encoding", a.coding);
            if (!a.etag.empty()) res.headers.set("ETag", a.etag);
            res.headers.set("Cache-Control", kDefaultCacheControl);
          }
          sendContent(req, res, a.file, std::move(*file));
        } else if constexpr (std::is_same_v<A, Listing>) {
          answerListing(res, tree.pathOf(a.folder), a.urlPath, a.hideRules);
          if (site) res.headers.set("Cache-Control", kDefaultCacheControl);
        } else if constexpr (std::is_same_v<A, NotFound>) {
          // A 404 page that cannot be taken falls back to the plain text, still with status 404.
          auto page = a.page.empty() ? std::nullopt : tree.take(a.page);
          if (page) return sendWhole(res, 404, a.page, std::move(*page));
          foundation::writePlainError(res, 404, "404 page not found");
        } else if constexpr (std::is_same_v<A, Forbidden>) {
          foundation::writePlainError(res, 403, "forbidden");
        } else if constexpr (std::is_same_v<A, TooLong>) {
          foundation::writePlainError(res, 414, "URI too long");
        } else {
          answerUnavailable(res);
        }
      },
      r.answer);
  // Runs after the visit, also when a branch returned early, so these headers come on top of the
  // defaults. Cache-Control is replaced, since two values would contradict each other; other names
  // are added, so repeated ones all go out.
  for (const auto& [name, value] : r.headers) {
    if (http::iequals(name, "Cache-Control"))
      res.headers.set(name, value);
    else
      res.headers.add(name, value);
  }
}

// The cache is asked by ID and VersionKey alone, not by KeptVersion. A kept version's row
// therefore needs a VersionKey different from the current version's, or one would be answered with
// the rules and digests of the other.
http::asio::awaitable<std::shared_ptr<const SiteVersion>> versionOf(foundation::Context& s, SiteCache& cache,
                                                                   const std::string& dir, const HostRow& row) {
  // While a placement is unsettled the rules are those of the folder's
  // files, and the rows' digests may be of other bytes: none are read.
  if (row.Settling) {
    auto v = std::make_shared<SiteVersion>();
    v->rules = site_rules::loadSiteRules(dir);
    co_return v;
  }
  if (auto cached = cache.find(row.ID, row.VersionKey)) co_return cached;
  auto v = std::make_shared<SiteVersion>();
  v->rules = site_rules::loadSiteRules(dir);
  // A kept version's list is its own (g++ 12 mishandles co_await inside a conditional: two statements).
  std::expected<pg::Rows, pg::Error> rows = std::unexpected(pg::Error{});
  if (row.KeptVersion != 0) {
    rows = co_await s.Pool->query(
        "SELECT path, COALESCE(sha256, '') FROM version_files WHERE artifact_id = $1 AND version = $2", row.ID,
        row.KeptVersion);
  } else {
    rows = co_await s.Pool->query("SELECT path, COALESCE(sha256, '') FROM files WHERE artifact_id = $1", row.ID);
  }
  // Without the list the answers carry no ETag; it is read again next time.
  if (!rows) co_return v;
  while (rows->next()) v->files.emplace(std::string(rows->text(0)), std::string(rows->text(1)));
  // Tells an artifact without files from a list that could not be read. It must be set before put,
  // after which other requests share the object as const.
  v->filesKnown = true;
  cache.put(row.ID, row.VersionKey, v);
  co_return v;
}

// The integers of an array's text form, "{1,2,3}".
std::vector<std::int64_t> parseIdArray(std::string_view text) {
  std::vector<std::int64_t> ids;
  std::int64_t n = 0;
  bool inNumber = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      n = n * 10 + (c - '0');
      inNumber = true;
    } else if (inNumber) {
      // A number is stored when the first character after it arrives: in "{12,7}" the comma stores
      // 12 and the closing brace stores 7. "{}" gives no ids.
      ids.push_back(n);
      n = 0;
      inNumber = false;
    }
  }
  return ids;
}

}  // namespace

// Columns are read by position, so their order here and in kHostSQL must change together.
// KeptVersion is not in the query and stays 0 unless the caller sets it.
HostRow readHostRow(std::string id, const pg::Row& row) {
  HostRow h;
  h.ID = std::move(id);
  h.Version = row.int64(0);
  const std::string_view version = row.text(0), updated = row.text(1), serial = row.text(2);
  // The 2 is for the two slashes. Version 7 with serial 3 gives "7/<updated_at>/3", so a change in
  // any of the three parts makes a new key.
  h.VersionKey.reserve(version.size() + updated.size() + serial.size() + 2);
  h.VersionKey.append(version).append(1, '/').append(updated).append(1, '/').append(serial);
  h.Settings.Site = row.boolean(3);
  h.Settings.Spa = row.boolean(4);
  h.Settings.Listing = row.boolean(5);
  if (!row.isNull(6)) h.Settings.PasswordHash = std::string(row.text(6));
  h.Settings.PasswordVersion = row.int64(7);
  h.Expired = row.boolean(8);
  // A time that does not parse (a date BC) reads as the epoch: past as well.
  h.Settings.ExpiresAt = row.optTime(9);
  // Column 10 has three states: NULL leaves both flags false, false sets only Settling, and true
  // sets TreeBehind too.
  h.Settling = !row.isNull(10);
  h.TreeBehind = h.Settling && row.boolean(10);
  h.OwnerID = row.int64(11);
  h.Settings.Access = std::string(row.text(12));
  if (!row.isNull(13)) h.Readers = parseIdArray(row.text(13));
  return h;
}

void answerUnavailable(http::Response& res) { foundation::writePlainError(res, 503, "503 storage unavailable"); }

std::string listingPage(const std::string& folder, std::string_view urlPath, bool hideRules) {
  struct Listed {
    std::string name;
    bool dir = false;
  };
  std::vector<Listed> entries;
  // A folder that cannot be opened gives a page without entries, not an error.
  if (DIR* d = ::opendir(folder.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == ".." || (hideRules && isRulesFile(name))) continue;
      // Opened to learn whether it is a folder; an entry that fails to open is left out of the
      // page.
      auto f = openFile(folder + "/" + name);
      if (!f) continue;
      entries.push_back({name, f->isDir()});
    }
    ::closedir(d);
  }
  // readdir promises no order. Names compare by byte, so "B" comes before "a".
  std::sort(entries.begin(), entries.end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });
  std::string out = "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Index of ";
  http::appendHtmlEscaped(out, urlPath);
  out += "</title></head>\n<body><h1>Index of ";
  http::appendHtmlEscaped(out, urlPath);
  out += "</h1>\n<ul>\n";
  if (urlPath != "/") out += "<li><a href=\"../\">../</a></li>\n";
  for (const auto& e : entries) {
    const std::string shown = e.name + (e.dir ? "/" : "");
    out += "<li><a href=\"";
    // The link is the full path: folder "old" under "/docs/" links to "/docs/old/". It is
    // percent-encoded for the URL first and then escaped for the attribute.
    http::appendHtmlEscaped(out, http::percentEncoded(std::string(urlPath) + shown, http::kPathSeparators));
    out += "\">";
    http::appendHtmlEscaped(out, shown);
    out += "</a></li>\n";
  }
  out += "</ul>\n</body></html>\n";
  return out;
}

void answerListing(http::Response& res, const std::string& folder, std::string_view urlPath, bool hideRules) {
  res.status = 200;
  res.headers.set("Content-Type", "text/html; charset=utf-8");
  res.headers.set("X-Content-Type-Options", "nosniff");
  res.segments.clear();
  res.body = listingPage(folder, urlPath, hideRules);
}

http::asio::awaitable<void> serveSite(foundation::Context& s, SiteCache& cache, http::Request& req,
                                      http::Response& res, const std::string& dir, const HostRow& row) {
  // Held until the answer is written: the view points into this object, and the cache may drop its
  // own reference meanwhile.
  auto version = co_await versionOf(s, cache, dir, row);
  const std::string decoded = req.decodedPath();
  const SiteView view{.site = true,
                      .spa = row.Settings.Spa,
                      .listing = row.Settings.Listing,
                      .rules = &version->rules,
                      .files = version->filesKnown ? &version->files : nullptr};
  const Ask ask{.path = decoded,
                .query = req.query,
                .html = http::acceptsHtml(req.headers),
                .codings = http::acceptedCodings(req.headers)};
  DiskTree tree(dir);
  Resolution r = resolve(view, tree, ask);
  answer(req, res, tree, /*site=*/true, r);
}

// Needs neither database nor cache and so does not suspend. Of the settings only Listing reaches
// the resolver; the rest of the view and of the ask keeps its defaults, even when the row has Spa
// set.
void serveFiles(http::Request& req, http::Response& res, const std::string& dir, const HostRow& row) {
  const std::string decoded = req.decodedPath();
  const SiteView view{.listing = row.Settings.Listing};
  DiskTree tree(dir);
  Resolution r = resolve(view, tree, Ask{.path = decoded});
  answer(req, res, tree, /*site=*/false, r);
}

}  // namespace hosting
