// Moving staged files into an artifact folder inside the upload's
// transaction, so that a failure can put the folder back as it was.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/journal_file.h"

namespace store {

// What storing has changed in an artifact folder. Until keep() a file that
// an upload replaced is held aside, not deleted; undo() (also run on
// destruction unless kept) removes the files moved in, puts the replaced ones
// back, and removes the folder altogether when it was made for a new artifact.
// Run undo() before the transaction ends, so that the rows and the folder
// change together for any concurrent request that waits on those rows.
//
// A process can die before either runs. So every change is first written to
// a placement record (journal.h) together with the transaction's id;
// recoverPlacements reads what a dead process left and, as the transaction
// committed or not, finishes keep() or undo() for it.
class Placement {
 public:
  // `stagingDir` holds the record and the files held aside; both it and
  // `dir` lie in one data folder, so every move is a rename.
  Placement(std::string stagingDir, std::string dir, bool newFolder);
  Placement(const Placement&) = delete;
  Placement& operator=(const Placement&) = delete;
  ~Placement();

  // Starts the record for the transaction `xid` (its txid_current()) with
  // the request's staged files. Nothing is placed before it.
  std::expected<void, std::string> begin(std::string_view xid, const std::vector<std::string>& staged);
  bool begun() const { return journal_.has_value(); }
  // Moves the staged file `staged` to `dest`, keeping what was there.
  std::expected<void, std::string> place(const std::string& staged, const std::string& dest);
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
  void closeJournal();

  std::string staging_;
  std::string dir_;
  bool newFolder_;
  bool done_ = false;
  std::vector<Entry> entries_;
  std::optional<JournalFile> journal_;
};

// The inode number of what is at `path` (links not followed); 0 when nothing is.
std::uint64_t inodeOf(const std::string& path);

// Whether the file system keeps stored path `storedPath` from being placed in
// artifact folder `dir`: a file stands where it needs a folder, or a folder
// that is not empty where it needs a file.
bool blockedOnDisk(const std::string& dir, std::string_view storedPath);

}  // namespace store
