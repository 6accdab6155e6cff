#include "store/recovery.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>

#include "store/journal.h"
#include "store/journal_file.h"
#include "store/paths.h"
#include "store/placement.h"
#include "store/tree_swap.h"

namespace store {

namespace {

// The steps of a record grouped by their destination, in the order of each
// destination's first step: that one says what was there before.
struct Destination {
  std::string dest, kept;
  std::uint64_t keptInode = 0;
  std::vector<std::uint64_t> ours;  // inodes of the files this request moved to dest
};

std::vector<Destination> destinations(const PlacementRecord& r) {
  std::vector<Destination> out;
  for (const auto& s : r.Steps) {
    auto it = std::find_if(out.begin(), out.end(), [&](const Destination& d) { return d.dest == s.Dest; });
    if (it == out.end()) {
      out.push_back(Destination{s.Dest, s.Kept, s.KeptInode, {}});
      it = out.end() - 1;
    }
    it->ours.push_back(s.PlacedInode);
  }
  return out;
}

// The transaction committed: only the replaced files are left to delete.
void finishCommitted(const PlacementRecord& r) {
  for (const auto& d : destinations(r))
    if (!d.kept.empty()) ::unlink(d.kept.c_str());
}

// The transaction did not commit: each destination gets back what was there.
void finishAborted(const PlacementRecord& r) {
  const auto all = destinations(r);
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (!it->kept.empty() && inodeOf(it->kept) == it->keptInode) {
      ::rename(it->kept.c_str(), it->dest.c_str());
      continue;
    }
    // Not moved aside yet (the name holds an empty placeholder), or nothing was there.
    if (!it->kept.empty()) ::unlink(it->kept.c_str());
    const std::uint64_t at = inodeOf(it->dest);
    if (at != 0 && std::find(it->ours.begin(), it->ours.end(), at) != it->ours.end()) ::unlink(it->dest.c_str());
  }
  if (r.NewFolder && !r.Folder.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(r.Folder, ec);
  }
}

}  // namespace

boost::asio::awaitable<std::vector<std::string>> recoverPlacements(foundation::StartupContext& ctx,
                                                                   std::string dataDir, pg::Querier& db) {
  std::vector<std::string> log;
  for (const auto& path : journalFiles(stagingDir(dataDir))) {
    auto journal = JournalFile::takeOver(path);
    if (!journal) continue;  // its process is alive
    auto record = decodePlacementRecord(journal->readAll());
    if (!record) {
      // Cut off before its first record was complete: nothing was placed yet.
      journal->remove();
      continue;
    }
    // A transaction whose client died runs on until it next waits for that
    // client (a statement blocked on a lock finishes first): wait a while.
    std::string status;
    for (int attempt = 0;; ++attempt) {
      auto r = co_await db.queryRow("SELECT coalesce(txid_status($1::bigint), 'unknown')", record->Xid);
      if (!r) {
        log.push_back("recover " + path + ": " + r.error().message);
        break;
      }
      status = std::string(r->text(0));
      if (status != "in progress") break;
      bool waited = attempt < 100;
      if (waited) waited = co_await ctx.sleep(std::chrono::milliseconds(100));
      if (!waited) {
        log.push_back("recover " + path + ": transaction " + record->Xid +
                      " still in progress; left for the next start");
        status.clear();
        break;
      }
    }
    if (status.empty() || status == "in progress") continue;
    if (record->Kind == PlacementKind::Swap) {
      if (auto left = settleSwap(*record, status == "committed"); !left.empty()) log.push_back("recover " + path + ": " + left);
    } else if (status == "committed") {
      finishCommitted(*record);
    } else {
      finishAborted(*record);
    }
    for (const auto& t : record->Staged) ::unlink(t.c_str());
    journal->remove();
  }
  co_return log;
}

}  // namespace store
