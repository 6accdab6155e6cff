// Moving staged files into an artifact folder inside the upload's
// transaction, so that a failure can put the folder back as it was.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "foundation/context.h"
#include "store/journal.h"

namespace store {

// One staged file and where it goes in the artifact folder.
struct PlannedMove {
  std::string Staged;
  std::string Dest;
};

// What storing changes in an artifact folder. Until keep() a file that an
// upload replaced is held aside in the instance's staging folder, not
// deleted; undo() (also run on destruction unless kept) removes the files
// moved in, puts the replaced ones back, and removes the folder altogether
// when it was made for a new artifact. Run undo() before the transaction
// ends, so that the rows and the folder change together for any concurrent
// request that waits on those rows (the owner's lock).
//
// A process can die before either runs. So begin() first writes the whole
// record (journal.h) to a row of `placements`, committed on its own, with
// the transaction's id and this instance as its owner; once the owner's
// lease lapses, recovery (recovery.h) reads it and, as the transaction
// committed or not, finishes keep() or undo(). keep() and undo() settle the
// record the same way recovery does, then delete the row (undo(), which a
// destructor runs, has it deleted in the background).
class Placement {
 public:
  Placement(const foundation::Context& s, std::string artifactID, bool newFolder);
  Placement(const Placement&) = delete;
  Placement& operator=(const Placement&) = delete;
  ~Placement();

  // Records the moves, in order, for the transaction `xid` (its
  // txid_current()). Nothing is placed before it.
  boost::asio::awaitable<std::expected<void, std::string>> begin(std::string_view xid,
                                                                 const std::vector<PlannedMove>& moves);
  // Takes the i-th move: what is at its destination is held aside, the
  // staged file goes there.
  std::expected<void, std::string> place(std::size_t i);
  void undo();
  // The transaction committed: the replaced files are deleted, then the row.
  boost::asio::awaitable<void> keep();
  const std::string& dir() const { return dir_; }

 private:
  void forgetInBackground();

  std::shared_ptr<pg::Pool> db_;
  std::string dataDir_;
  std::string staging_;
  std::int64_t instance_;
  std::string artifactID_;
  std::string dir_;
  PlacementRecord record_;
  std::int64_t row_ = 0;  // the record's row, once written
  bool done_ = false;
  boost::asio::any_io_executor executor_;
};

// Writes record `r` of the transaction `xid` to a new row of `placements`,
// owned by instance `instance`, committed on its own; the row's id.
boost::asio::awaitable<std::expected<std::int64_t, std::string>> recordPlacement(pg::Pool& db, std::int64_t instance,
                                                                                 std::string_view artifactID,
                                                                                 std::string_view xid,
                                                                                 const PlacementRecord& r);
// Deletes a settled placement's row. Should that fail, the row is settled
// again (finding nothing to do) by the next change to the artifact or by
// recovery once the instance's lease lapses.
boost::asio::awaitable<void> forgetPlacement(std::shared_ptr<pg::Pool> db, std::int64_t row);

// Whether the file system keeps stored path `storedPath` from being placed in
// artifact folder `dir`: a file stands where it needs a folder, or a folder
// that is not empty where it needs a file.
bool blockedOnDisk(const std::string& dir, std::string_view storedPath);

}  // namespace store
