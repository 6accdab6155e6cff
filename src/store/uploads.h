// Upload intake: reading a multipart form or a raw body straight from the
// connection into staged files, and moving staged files into an artifact
// folder inside the upload's transaction so that a failure can put the
// folder back as it was.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/db.h"
#include "foundation/server.h"
#include "platform/pg/pg.h"
#include "store/artifacts.h"

namespace store {

// One staged file of the current request.
struct Upload {
  std::string Path;         // stored path
  std::int64_t Size = 0;    // bytes staged
  std::string ContentType;  // never empty
  std::string Tmp;          // the staged file
  bool Moved = false;       // renamed into an artifact folder: no longer ours to delete
};

// Deletes the staged file of every upload not moved; failures are ignored.
void cleanupUploads(std::vector<Upload>& files);

// The uploads of one request. Staged files that were not moved are deleted
// when it goes away, so every way out of a handler cleans up.
class Uploads {
 public:
  Uploads() = default;
  Uploads(const Uploads&) = delete;
  Uploads& operator=(const Uploads&) = delete;
  ~Uploads() { cleanupUploads(files); }
  std::vector<Upload> files;
};

// Path -> size of the later upload of each path.
Sizes sizesOf(const std::vector<Upload>& files);

// Reads the request body (limited to UserQuotaBytes + 64 MiB) as a multipart
// form or as one raw file and stages every accepted file into `out`.
// `name` is the artifact name the request gives (trimmed; may be empty). On
// error nothing of this request stays staged; the text is the 400 answer.
awaitable<std::expected<void, std::string>> parseUpload(const Server& s, http::Request& req, std::string& name,
                                                        Uploads& out);

// What storing has changed in an artifact folder. Until keep() a file that
// an upload replaced is held aside, not deleted; undo() (also run on
// destruction unless kept) removes the files moved in, puts the replaced ones
// back, and removes the folder altogether when it was made for a new artifact.
// Run undo() before the transaction ends, so that the rows and the folder
// change together for any concurrent request that waits on those rows.
//
// A process can die before either runs. So every change is first written to
// a journal in the staging folder ("journal-<n>", locked by this process)
// together with the transaction's id; recoverPlacements reads what a dead
// process left and, as the transaction committed or not, finishes keep() or
// undo() for it.
class Placement {
 public:
  Placement(const Server& s, std::string dir, bool newFolder);
  Placement(const Placement&) = delete;
  Placement& operator=(const Placement&) = delete;
  ~Placement();

  // Opens the journal for the transaction `xid` (its txid_current()) and
  // records the request's staged files. Nothing is placed before it.
  std::expected<void, std::string> begin(std::string_view xid, const std::vector<Upload>& files);
  bool begun() const { return journalFd_ >= 0; }
  // Moves the staged file of `u` to `dest`, keeping what was there.
  std::expected<void, std::string> place(const Upload& u, const std::string& dest);
  void undo();
  // The transaction committed: the replaced files are deleted.
  void keep();
  const std::string& dir() const { return dir_; }

 private:
  struct Entry {
    std::string dest;
    std::string kept;     // what was at dest before, held in the staging folder; "" if nothing
    bool placed = false;  // a file of this request is at dest
  };
  std::expected<void, std::string> record(const std::string& line);
  void closeJournal();

  const Server& s_;
  std::string dir_;
  bool newFolder_;
  bool done_ = false;
  std::vector<Entry> entries_;
  std::string journal_;
  int journalFd_ = -1;
};

// Finishes what processes that died while storing uploads left behind in the
// staging folder: for each journal no live process holds, the replaced files
// are deleted if its transaction committed; otherwise the artifact folder is
// put back as it was. A journal whose transaction is still running after ten
// seconds is left for the next start (a stop signal ends the waiting). Run
// at start, before serving; the texts returned are for the log.
awaitable<std::vector<std::string>> recoverPlacements(foundation::StartupContext& ctx, std::string dataDir,
                                                      pg::Querier& db);

// For each upload in order: writes its row through `tx`, then moves its
// staged file into the artifact folder (marking it Moved). The error is for
// the log only; callers answer 500 "could not store files".
awaitable<std::expected<void, std::string>> storeFiles(pg::Tx& tx, std::string_view artifactID,
                                                       std::vector<Upload>& files, Placement& placement);

}  // namespace store
