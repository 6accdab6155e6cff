#include "hosting/site.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <vector>

#include "foundation/http_util.h"
#include "foundation/mime.h"
#include "hosting/site_cache.h"
#include "hosting/stored_file.h"
#include "platform/http/file_responder.h"
#include "platform/http/html.h"
#include "store/paths.h"

namespace hosting {

using foundation::mimeTypeFor;
using store::Captures;
using store::loadSiteRules;
using store::matchPattern;
using store::pathSegments;
using store::RedirectRule;
using store::substitute;

namespace {

constexpr std::string_view kDefaultCacheControl = "public, max-age=0, must-revalidate";

bool isRulesFile(std::string_view rel) { return rel == "_redirects" || rel == "_headers"; }


// A path for a URL: every byte but the unreserved ones and "/" percent-encoded.
std::string encodePath(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-._~/").find(c) != std::string_view::npos;
    if (keep) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The q-value of one list element ("gzip;q=0.5"): 1 when absent, 0 when malformed.
double qValue(std::string_view params) {
  while (!params.empty()) {
    const auto semi = params.find(';');
    auto p = trimOws(params.substr(0, semi));
    if (p.size() > 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
      double q = 0;
      const auto v = p.substr(2);
      const auto r = std::from_chars(v.data(), v.data() + v.size(), q);
      if (r.ec != std::errc() || r.ptr != v.data() + v.size() || q < 0 || q > 1) return 0;
      return q;
    }
    if (semi == std::string_view::npos) break;
    params.remove_prefix(semi + 1);
  }
  return 1;
}

// Calls each(name, q) for the elements of a comma-separated header list.
template <class F>
void forEachListed(std::string_view list, F each) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    auto item = trimOws(list.substr(0, comma));
    const auto semi = item.find(';');
    const auto name = trimOws(item.substr(0, semi));
    if (!name.empty()) each(name, semi == std::string_view::npos ? 1.0 : qValue(item.substr(semi + 1)));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

// An Accept header that names text/html ("*/*" alone does not count).
bool wantsHtml(const http::Request& req) {
  bool html = false;
  for (auto v : req.headers.fields()) {
    if (!http::iequals(v.first, "Accept")) continue;
    forEachListed(v.second, [&](std::string_view name, double q) {
      if (http::iequals(name, "text/html") && q > 0) html = true;
    });
  }
  return html;
}

enum class Encoding { Identity, Brotli, Gzip };

// The coding that Accept-Encoding allows among those on offer: the higher
// q-value, br on a tie.
Encoding chooseEncoding(const http::Request& req, bool haveBr, bool haveGz) {
  double br = -1, gz = -1, star = -1;
  for (auto v : req.headers.fields()) {
    if (!http::iequals(v.first, "Accept-Encoding")) continue;
    forEachListed(v.second, [&](std::string_view name, double q) {
      if (http::iequals(name, "br")) br = q;
      else if (http::iequals(name, "gzip") || http::iequals(name, "x-gzip")) gz = q;
      else if (name == "*") star = q;
    });
  }
  if (br < 0) br = star;
  if (gz < 0) gz = star;
  if (!haveBr) br = 0;
  if (!haveGz) gz = 0;
  if (br > 0 && br >= gz) return Encoding::Brotli;
  if (gz > 0) return Encoding::Gzip;
  return Encoding::Identity;
}

// The state of one site-mode request.
struct SiteRequest {
  http::Request& req;
  http::Response& res;
  const std::string& dir;
  const HostRow& row;
  const SiteVersion& version;
  std::string decoded;  // the request's decoded path
  std::vector<std::string_view> segments;  // of `decoded`, for the rules
};

// A stored path opened: the file, or why not. Rules files are not there.
std::expected<OpenFile, OpenFailure> lookup(const SiteRequest& r, const std::string& rel) {
  if (isRulesFile(rel)) return std::unexpected(OpenFailure::Missing);
  const std::string path = rel.empty() ? r.dir : store::storedFile(r.dir, rel);
  if (!store::within(r.dir, path)) return std::unexpected(OpenFailure::Missing);
  return openFile(path);
}

std::string etagFor(const SiteVersion& v, const std::string& rel, std::string_view suffix) {
  auto it = v.files.find(rel);
  if (it == v.files.end() || it->second.empty()) return {};
  return "\"" + it->second + std::string(suffix) + "\"";
}

// Whether stored path `rel` is a regular file of the version.
bool storedRegular(const SiteRequest& r, const std::string& rel) {
  if (r.version.filesKnown) return r.version.files.contains(rel);
  struct stat st {};
  return ::stat(store::storedFile(r.dir, rel).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Sends `file`, stored path `rel` or its sibling encoded as `coding` ("br",
// "gzip"; "" for none), through the file responder.
void sendContent(SiteRequest& r, const std::string& rel, OpenFile file, std::string_view coding) {
  std::string etag;
  if (coding.empty()) {
    etag = etagFor(r.version, rel, "");
  } else {
    r.res.headers.set("Content-Encoding", coding);
    etag = etagFor(r.version, rel + (coding == "br" ? ".br" : ".gz"), "-" + std::string(coding));
  }
  if (!etag.empty()) r.res.headers.set("ETag", etag);
  r.res.headers.set("Cache-Control", kDefaultCacheControl);
  r.res.headers.set("X-Content-Type-Options", "nosniff");
  http::FileContent content;
  content.size = static_cast<std::int64_t>(file.st.st_size);
  content.modTime = modTime(file.st);
  content.fd = std::move(file.fd);
  http::serveContent(r.req, r.res, mimeTypeFor(rel), std::move(content));
}

struct Encoded {
  OpenFile file;
  std::string_view coding;
};

// The precompressed sibling of `rel` that the client takes, opened. Every
// answer for a file that has one varies by Accept-Encoding.
std::optional<Encoded> openSibling(SiteRequest& r, const std::string& rel) {
  const bool haveBr = storedRegular(r, rel + ".br"), haveGz = storedRegular(r, rel + ".gz");
  if (!haveBr && !haveGz) return std::nullopt;
  r.res.headers.set("Vary", "Accept-Encoding");
  const Encoding chosen = chooseEncoding(r.req, haveBr, haveGz);
  if (chosen == Encoding::Identity) return std::nullopt;
  const bool brotli = chosen == Encoding::Brotli;
  // A sibling that went missing since the list was read leaves the plain file.
  auto encoded = openFile(store::storedFile(r.dir, rel + (brotli ? ".br" : ".gz")));
  if (!encoded || encoded->isDir()) return std::nullopt;
  return Encoded{std::move(*encoded), brotli ? "br" : "gzip"};
}

// Sends stored file `rel` (already open as `file`), as its precompressed
// sibling when the client takes one.
void sendFile(SiteRequest& r, const std::string& rel, OpenFile file) {
  if (auto encoded = openSibling(r, rel)) return sendContent(r, rel, std::move(encoded->file), encoded->coding);
  sendContent(r, rel, std::move(file), "");
}

// Sends a whole file with `status`, whatever the request's ranges and
// preconditions: a 404 page.
void sendWhole(SiteRequest& r, int status, const std::string& rel, OpenFile file) {
  r.res.status = status;
  r.res.headers.set("Content-Type", mimeTypeFor(rel));
  r.res.headers.set("X-Content-Type-Options", "nosniff");
  r.res.body.clear();
  r.res.segments.clear();
  if (file.st.st_size > 0) {
    http::BodySegment piece;
    piece.fromFile = true;
    piece.length = static_cast<std::int64_t>(file.st.st_size);
    r.res.segments.push_back(piece);
    r.res.file = std::move(file.fd);
  }
}

// A stored path that names a file, or a folder with its index.html.
std::expected<std::pair<std::string, OpenFile>, OpenFailure> fileOrIndex(const SiteRequest& r, std::string rel) {
  auto f = lookup(r, rel);
  if (!f) return std::unexpected(f.error());
  if (!f->isDir()) return std::pair{std::move(rel), std::move(*f)};
  rel = rel.empty() ? "index.html" : rel + "/index.html";
  f = lookup(r, rel);
  if (!f) return std::unexpected(f.error());
  if (f->isDir()) return std::unexpected(OpenFailure::Missing);
  return std::pair{std::move(rel), std::move(*f)};
}

// The nearest 404.html up the folders of the request's path, else the plain answer.
void notFound(SiteRequest& r) {
  std::string folder = store::sanitizePath(r.decoded);
  if (!r.decoded.ends_with('/')) {
    const auto slash = folder.rfind('/');
    folder = slash == std::string::npos ? "" : folder.substr(0, slash);
  }
  for (;;) {
    const std::string rel = folder.empty() ? "404.html" : folder + "/404.html";
    if (auto f = lookup(r, rel); f && !f->isDir()) return sendWhole(r, 404, rel, std::move(*f));
    if (folder.empty()) break;
    const auto slash = folder.rfind('/');
    folder = slash == std::string::npos ? "" : folder.substr(0, slash);
  }
  foundation::writePlainError(r.res, 404, "404 page not found");
}

void unavailable(SiteRequest& r) { foundation::writePlainError(r.res, 503, "503 storage unavailable"); }

// Applies a matched rule; false when it found nothing to serve (its target is missing).
bool applyRule(SiteRequest& r, const RedirectRule& rule, const Captures& caps) {
  if (rule.status != 200 && rule.status != 404) {
    std::string location = substitute(rule.to, caps, /*encode=*/true);
    if (location.find('?') == std::string::npos && !r.req.query.empty()) location += "?" + r.req.query;
    foundation::writeRedirect(r.res, rule.status, location);
    return true;
  }
  std::string target = substitute(rule.to, caps, /*encode=*/false);
  if (auto q = target.find('?'); q != std::string::npos) target.resize(q);
  auto found = fileOrIndex(r, store::sanitizePath(target));
  if (!found) {
    if (found.error() == OpenFailure::Unavailable) {
      unavailable(r);
      return true;
    }
    return false;
  }
  if (rule.status == 404)
    sendWhole(r, 404, found->first, std::move(found->second));
  else
    sendFile(r, found->first, std::move(found->second));
  return true;
}

// The first rule (forced ones only, or the others) that matches and serves.
bool applyRules(SiteRequest& r, bool forced) {
  for (const auto& rule : r.version.rules.redirects) {
    if (rule.force != forced) continue;
    auto caps = matchPattern(rule.from, r.segments);
    if (caps && applyRule(r, rule, *caps)) return true;
  }
  return false;
}

void addRuleHeaders(SiteRequest& r) {
  for (const auto& rule : r.version.rules.headers) {
    if (!matchPattern(rule.path, r.segments)) continue;
    for (const auto& [name, value] : rule.headers) {
      if (http::iequals(name, "Cache-Control"))
        r.res.headers.set(name, value);
      else
        r.res.headers.add(name, value);
    }
  }
}

void route(SiteRequest& r) {
  if (applyRules(r, /*forced=*/true)) return;

  const std::string rel = store::sanitizePath(r.decoded);
  // A listed file whose encoded sibling the client takes is sent without
  // opening the file itself.
  if (r.version.filesKnown && !isRulesFile(rel) && r.version.files.contains(rel)) {
    if (auto encoded = openSibling(r, rel)) return sendContent(r, rel, std::move(encoded->file), encoded->coding);
  }
  auto f = lookup(r, rel);
  if (!f && f.error() == OpenFailure::Unavailable) return unavailable(r);
  if (f && f->isDir()) {
    if (!rel.empty() && !r.decoded.ends_with('/')) {
      std::string location = "/" + encodePath(rel) + "/";
      if (!r.req.query.empty()) location += "?" + r.req.query;
      return foundation::writeRedirect(r.res, 301, location);
    }
    auto index = lookup(r, rel.empty() ? "index.html" : rel + "/index.html");
    if (index && !index->isDir()) return sendFile(r, rel.empty() ? "index.html" : rel + "/index.html", std::move(*index));
    if (!index && index.error() == OpenFailure::Unavailable) return unavailable(r);
    if (r.row.Settings.Listing) {
      const std::string urlPath = rel.empty() ? "/" : "/" + rel + "/";
      answerListing(r.res, rel.empty() ? r.dir : store::storedFile(r.dir, rel), urlPath, /*hideRules=*/rel.empty());
      r.res.headers.set("Cache-Control", kDefaultCacheControl);
      return;
    }
  } else if (f) {
    return sendFile(r, rel, std::move(*f));
  } else if (!rel.empty() && !r.decoded.ends_with('/')) {
    // Clean URLs: "/about" is about.html when nothing is called "about".
    auto page = lookup(r, rel + ".html");
    if (page && !page->isDir()) return sendFile(r, rel + ".html", std::move(*page));
    if (!page && page.error() == OpenFailure::Unavailable) return unavailable(r);
  }

  if (applyRules(r, /*forced=*/false)) return;

  if (r.row.Settings.Spa && wantsHtml(r.req)) {
    for (const std::string shell : {"200.html", "index.html"}) {
      auto page = lookup(r, shell);
      if (page && !page->isDir()) return sendFile(r, shell, std::move(*page));
    }
  }
  notFound(r);
}

http::asio::awaitable<std::shared_ptr<const SiteVersion>> versionOf(foundation::Context& s, SiteCache& cache,
                                                                   const std::string& dir, const HostRow& row) {
  if (auto cached = cache.find(row.ID, row.VersionKey)) co_return cached;
  auto v = std::make_shared<SiteVersion>();
  v->rules = loadSiteRules(dir);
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
  v->filesKnown = true;
  cache.put(row.ID, row.VersionKey, v);
  co_return v;
}

}  // namespace

HostRow readHostRow(std::string id, const pg::Row& row) {
  HostRow h;
  h.ID = std::move(id);
  h.Version = row.int64(0);
  const std::string_view version = row.text(0), updated = row.text(1), serial = row.text(2);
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
  return h;
}

std::string listingPage(const std::string& folder, std::string_view urlPath, bool hideRules) {
  struct Entry {
    std::string name;
    bool dir = false;
  };
  std::vector<Entry> entries;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == ".." || (hideRules && isRulesFile(name))) continue;
      auto f = openFile(folder + "/" + name);
      if (!f) continue;
      entries.push_back({name, f->isDir()});
    }
    ::closedir(d);
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  std::string out = "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Index of ";
  http::appendHtmlEscaped(out, urlPath);
  out += "</title></head>\n<body><h1>Index of ";
  http::appendHtmlEscaped(out, urlPath);
  out += "</h1>\n<ul>\n";
  if (urlPath != "/") out += "<li><a href=\"../\">../</a></li>\n";
  for (const auto& e : entries) {
    const std::string shown = e.name + (e.dir ? "/" : "");
    out += "<li><a href=\"";
    http::appendHtmlEscaped(out, encodePath(std::string(urlPath) + shown));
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
  auto version = co_await versionOf(s, cache, dir, row);
  SiteRequest r{req, res, dir, row, *version, req.decodedPath(), {}};
  r.segments = pathSegments(r.decoded);
  route(r);
  addRuleHeaders(r);
}

}  // namespace hosting
