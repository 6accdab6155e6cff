// The short read-only lookups that every public GET and signed-in request
// makes (an artifact's row, a session): on a read replica when one is
// configured, with the primary behind it. Replication lags, so whatever the
// replica does not find is asked of the primary: a new artifact or a new
// login is never refused for it.
//
// How far the replica may be trusted is measured, not assumed. Every so
// often (driven by the lookups themselves, so an idle instance asks
// nothing, and at once after an announced change) the primary's WAL insert
// position and then the replica's replay position are read. The replica then holds at least what the primary had
// when the newest position it has replayed was read: its lag is the time
// since then. A replica whose lag passes the bound (or that has not been
// measured yet) is not used until it is back within it.
//
// Keyed lookups (an artifact's row, keyed by its id) are for rows whose
// every change is announced (changed()): a changed key is read on the
// primary until the replica has replayed a primary position read after the
// announcement came. The announcement comes after the change committed, so
// that position lies past its commit; a position taken inside the changing
// transaction (a trigger's) would not. While announcements may be missed
// (changesUnseen(), until changesFollowed()) keyed lookups use the primary.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/pg/pg.h"

namespace foundation {

class ReplicaReads {
 public:
  // Whether a result holds what was looked for.
  using Found = std::function<bool(const pg::Result&)>;
  enum class Batching {
    Pipelined,  // sent with the other such lookups of the event loop (Pool::runPipelined)
    Alone,
  };

  // `replica` may be null: then every lookup goes to the primary.
  ReplicaReads(std::shared_ptr<pg::Pool> primary, std::shared_ptr<pg::Pool> replica,
               std::chrono::seconds maxLag = std::chrono::seconds{5});
  ~ReplicaReads();
  ReplicaReads(const ReplicaReads&) = delete;
  ReplicaReads& operator=(const ReplicaReads&) = delete;

  // The replica's answer when it found something, else the primary's.
  pg::asio::awaitable<std::expected<pg::Result, pg::Error>> lookup(std::string_view sql, std::vector<pg::Param> params,
                                                                   const Found& found, Batching batching);
  struct Answer {
    pg::Result result;
    // Read on the primary, or (a keyed lookup) on a replica that had
    // replayed the key's last announced change: as current as the primary.
    bool current = false;
  };
  // lookup(), saying how current the answer is.
  pg::asio::awaitable<std::expected<Answer, pg::Error>> lookupFrom(std::string_view sql, std::vector<pg::Param> params,
                                                                   const Found& found, Batching batching);
  // A keyed lookup: on the replica only once it has replayed `key`'s last change.
  pg::asio::awaitable<std::expected<Answer, pg::Error>> lookupFrom(std::string_view sql, std::vector<pg::Param> params,
                                                                   const Found& found, Batching batching,
                                                                   std::string_view key);

  // The row of `key` has changed (the change has committed).
  void changed(std::string_view key);
  // Announcements may go unseen from now on: keyed lookups use the primary.
  void changesUnseen();
  // Announcements are followed again; whatever changed meanwhile is treated as changed.
  void changesFollowed();

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace foundation
