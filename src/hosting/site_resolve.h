// What an artifact host answers for a request, decided without touching the
// file system: the resolver asks a SiteTree what a stored path is and
// returns the answer for the serving code to send.
//
// Files mode serves a path as it is: a folder answers with its index.html at
// the same URL (no redirect), a refused path ("" after sanitizePath) is the
// root, a path outside the artifact is forbidden; method, Accept and
// Accept-Encoding play no part.
//
// Site mode, in this order: the forced rules of `_redirects`; the file itself
// (or its precompressed sibling); a folder redirects to its trailing slash,
// then its index.html, then its listing when listings are on; "/about" is
// about.html; the other rules; a single-page app's shell (200.html, else
// index.html) for a request that takes HTML; the nearest 404.html up the
// path's folders. The rules files themselves are never there. A path beyond
// site_rules::kMaxMatchedPath is answered TooLong before any of it. The headers of
// `_headers` rules that match the path go with every answer.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "platform/http/negotiate.h"
#include "site_rules/site_rules.h"

namespace hosting {

// What a stored path ("" for the root) names.
enum class Entry {
  Missing,  // nothing of use under that name
  File,     // a regular file
  Folder,
  Unavailable,  // the storage failed: it may well be there
  Outside,      // the name would lead out of the artifact's folder
};

// The stored files of one version.
class SiteTree {
 public:
  virtual ~SiteTree() = default;
  // What `rel` is, looked at by opening it: a File found here is the one
  // that is sent.
  virtual Entry open(const std::string& rel) = 0;
  // Whether `rel` is a regular file, without opening it.
  virtual bool isRegular(const std::string& rel) = 0;
};

// Stored path -> its SHA-256 in hex ("" when not recorded).
using FileDigests = std::unordered_map<std::string, std::string>;

// What the resolver knows of the version and the artifact's settings.
struct SiteView {
  bool site = false;  // site mode; files mode when false
  bool spa = false;   // site mode only
  bool listing = false;
  const site_rules::SiteRules* rules = nullptr;  // site mode: the version's rules files
  const FileDigests* files = nullptr;            // the version's file list, when it could be read
};

// What of the request the resolver reads.
struct Ask {
  std::string_view path;   // decoded
  std::string_view query;  // without "?"
  bool html = false;       // Accept names text/html
  http::AcceptedCodings codings;
};

struct Redirect {
  int status = 301;
  std::string location;
};

// A stored file found by SiteTree::open.
struct Serve {
  std::string file;     // whose content type the answer has
  int status = 200;     // 404: sent whole, whatever the ranges and preconditions
  std::string encoded;  // the precompressed sibling sent in its place, "" for none
  std::string coding;   // "br" or "gzip" with `encoded`
  std::string etag;     // quoted, "" when no digest is recorded
};

struct Listing {
  std::string folder;   // stored path, "" for the root
  std::string urlPath;  // "/" first and last
  bool hideRules = false;
};

struct NotFound {
  std::string page;  // a 404.html to send with 404, "" for the plain text
};

struct Forbidden {};
struct Unavailable {};
// Site mode: a path longer than rules are matched against (site_rules::kMaxMatchedPath).
struct TooLong {};

using Answer = std::variant<Redirect, Serve, Listing, NotFound, Forbidden, Unavailable, TooLong>;

struct Resolution {
  Answer answer;
  // The path has a precompressed sibling: the answer varies by Accept-Encoding.
  bool vary = false;
  // The answer was chosen by whether the request takes HTML (a single-page
  // app's shell or not found): it varies by Accept.
  bool varyAccept = false;
  // The `_headers` fields for the path, in file order; they outlive the
  // resolution as long as the rules do.
  std::vector<std::pair<std::string_view, std::string_view>> headers;
};

Resolution resolve(const SiteView& view, SiteTree& tree, const Ask& ask);

// The root's rules files, which site mode never serves.
bool isRulesFile(std::string_view rel);

}  // namespace hosting
