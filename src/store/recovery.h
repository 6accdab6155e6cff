// Settling placements that their instance did not finish: the files of one
// record put right as its transaction's outcome says, and the rows of
// `placements` that call for it.
//
// Every change to an artifact folder runs under its owner's row lock
// (lockOwner) and after the folder's unsettled placements were settled, so a
// record is always settled against the folder as its placement left it; a
// second settling of the same record finds nothing left to do. A deploy's
// swap comes after its commit, when the owner's lock is free again: the
// deploy holds its row's lock from before the commit until the trees are in
// place, so a settling that comes meanwhile waits for it on the row, and
// recovery passes it by.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/pg/pg.h"
#include "store/journal.h"

namespace store {

// The transaction committed: the files held aside and any staged file left
// are deleted.
void keepPlacement(std::string_view dataDir, const PlacementRecord& r);
// It did not: each destination gets back what was there before, judged by
// which of the step's names exist (a staged file that is gone was moved in),
// and a folder made for a new artifact goes as a whole.
void undoPlacement(std::string_view dataDir, const PlacementRecord& r);

// Makes what an artifact host derived from the artifact's current rows stale
// (its content serial counts on): a committed swap puts the new tree in
// place after its rows were committed, and what was read in between paired
// the new rows with the old tree.
boost::asio::awaitable<std::expected<void, pg::Error>> markContentChanged(pg::Querier& q, std::string_view artifactID);

// Settles the placements of the artifact whose transactions have ended and
// deletes their rows, on `tx`, which holds the artifact owner's lock. A
// recovery of an instance whose lease lapsed is logged.
boost::asio::awaitable<std::expected<void, pg::Error>> settleArtifactPlacements(pg::Querier& tx, std::string_view dataDir,
                                                                                std::string_view artifactID);

// One pass of the background recovery: every placement of an instance whose
// lease lapsed (or that has no row) whose transaction has ended is settled,
// each claimed under its artifact owner's lock so that no two instances act
// on it and no upload changes the folder meanwhile; one still running, or
// whose owner is busy, is left for the next pass. Then the staging folders of
// such instances that have no placement left are removed, with their rows.
// First of all, the folders of removed users' artifacts that were left
// (user_removal.h).
// Each recovery and each folder removed is logged in one line.
boost::asio::awaitable<void> recoverLapsedInstances(pg::Pool& db, std::string dataDir);

}  // namespace store
