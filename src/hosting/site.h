// How an artifact host serves an artifact's files: the row that the host's
// one query reads, the folder listing (any mode), and the file-system side of
// both modes. What each request is answered is decided by resolve
// (hosting/site_resolve.h); the code here reads what it needs from disk and
// the database and sends the answer (validators, ranges, 404 pages,
// precompressed files).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/context.h"
#include "platform/http/message.h"
#include "store/settings.h"

namespace hosting {

class SiteCache;

// The one query of every artifact-host request: the row's settings and what
// names its content version. The expiry comes both as decided by the
// database's clock (for the row used once) and as the time itself (for a
// kept row, compared with the instance's clock when used).
//
// The last column tells whether a placement of the artifact is unsettled
// (an index lookup in `placements`, nearly always empty; the second one runs
// only when there is one): NULL when none is, else whether the artifact's
// row was written by the transaction of one of them (its xmin is the low 32
// bits of the placement's txid_current()). That is a deploy committed whose
// new tree has not taken the folder's place yet (the swap's end bumps
// content_serial, a new row, so it holds no longer), or briefly an upload of
// single files, committed, whose row is not yet deleted. A preview leaves
// the artifact's row as it was.
//
// An artifact whose owner was disabled with its artifacts unpublished has no
// row here: its hosts answer as for none.
inline constexpr std::string_view kHostSQL =
    "SELECT a.version, a.updated_at::text, a.content_serial, COALESCE(s.site, false), COALESCE(s.spa, false), "
    "COALESCE(s.listing, false), s.password_hash, COALESCE(s.password_version, 0), "
    "COALESCE(s.expires_at <= now(), false), s.expires_at, "
    "CASE WHEN EXISTS(SELECT 1 FROM placements p WHERE p.artifact_id = a.id) THEN EXISTS(SELECT 1 FROM placements p "
    "WHERE p.artifact_id = a.id AND p.xid % 4294967296 = a.xmin::text::bigint) END, "
    "a.owner_id, COALESCE(s.access, 'public'), CASE WHEN s.access = 'readers' THEN "
    "ARRAY(SELECT r.user_id FROM artifact_readers r WHERE r.artifact_id = a.id)::text END "
    "FROM artifacts a LEFT JOIN artifact_settings s ON s.artifact_id = a.id WHERE a.id = $1 "
    "AND NOT EXISTS(SELECT 1 FROM users u WHERE u.id = a.owner_id AND u.unpublished)";

struct HostRow {
  std::string ID;            // canonical
  std::int64_t Version = 0;  // the current version's number
  std::string VersionKey;    // version, updated_at and content_serial together
  store::ArtifactSettings Settings;
  bool Expired = false;  // by the database's clock when the row was read
  // On a kept version's host (<id>--v<n>): n, whose files are served; 0 for the current version.
  std::int64_t KeptVersion = 0;
  // A placement of the artifact is unsettled: its folder may hold other
  // files than the rows name, so nothing read with this row is kept and no
  // answer carries an ETag (one from the rows could name other bytes).
  bool Settling = false;
  // The rows name a committed version whose tree is not in the artifact
  // folder yet (the folder still holds the one before).
  bool TreeBehind = false;
  // Who may view a non-public artifact (hosting/private_access.h): its
  // owner, and under access "readers" the users named.
  std::int64_t OwnerID = 0;
  std::vector<std::int64_t> Readers;
};

HostRow readHostRow(std::string id, const pg::Row& row);

// The listing page of folder `folder` (a file-system path) reached at URL
// path `urlPath` (decoded, "/" first and last); `hideRules` leaves out the
// root's rules files.
std::string listingPage(const std::string& folder, std::string_view urlPath, bool hideRules);
// Answers as when the storage failed: the files may well be there (503).
void answerUnavailable(http::Response& res);
// Answers with the listing page.
void answerListing(http::Response& res, const std::string& folder, std::string_view urlPath, bool hideRules);

// Serves a request in site mode from artifact folder `dir`; what each
// version of the files gives is kept in `cache`.
http::asio::awaitable<void> serveSite(foundation::Context& s, SiteCache& cache, http::Request& req,
                                      http::Response& res, const std::string& dir, const HostRow& row);
// Serves a request in files mode from artifact folder `dir`.
void serveFiles(http::Request& req, http::Response& res, const std::string& dir, const HostRow& row);

}  // namespace hosting
