#include "store/upload_slots.h"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

namespace store {

namespace {

// The first key of a slot's lock is this plus the slot number ("QU" in the
// high half); the second is the user id, wrapped into 31 bits. The
// two-number form keeps them apart from the schema lock's single number.
constexpr int kSlotSpace = 0x51550000;

int userKey(std::int64_t userID) { return static_cast<int>(userID & 0x7fffffff); }

// The slots are tried in order inside one statement; CASE makes the check of
// this session's own locks come before each attempt, and LIMIT stops at the
// first slot taken.
constexpr std::string_view kTakeSQL =
    "SELECT s FROM generate_series(1, $3::int) AS s WHERE CASE WHEN EXISTS ("
    "SELECT 1 FROM pg_locks l WHERE l.locktype = 'advisory' AND l.pid = pg_backend_pid() AND l.objsubid = 2 "
    "AND l.classid = ($1::int + s)::oid AND l.objid = $2::int::oid) "
    "THEN false ELSE pg_try_advisory_lock($1::int + s, $2::int) END LIMIT 1";

awaitable<void> unlock(std::shared_ptr<pg::Pool> locks, std::int64_t userID, int slot) {
  // A failure means the connection is gone, and the lock with it.
  (void)co_await locks->exec("SELECT pg_advisory_unlock($1::int + $3::int, $2::int)", kSlotSpace, userKey(userID),
                             slot);
}

}  // namespace

UploadSlot::UploadSlot(UploadSlot&& o) noexcept
    : ex_(std::move(o.ex_)), locks_(std::move(o.locks_)), user_(o.user_), slot_(std::exchange(o.slot_, 0)) {}

UploadSlot::~UploadSlot() {
  if (slot_ == 0 || !locks_) return;
  http::asio::co_spawn(ex_, unlock(locks_, user_, slot_), http::asio::detached);
}

awaitable<void> UploadSlot::release() {
  if (slot_ == 0 || !locks_) co_return;
  const int slot = std::exchange(slot_, 0);
  co_await unlock(locks_, user_, slot);
}

awaitable<std::expected<std::optional<UploadSlot>, pg::Error>> takeUploadSlot(
    const std::shared_ptr<pg::Pool>& locks, std::int64_t userID) {
  auto rows = co_await locks->query(kTakeSQL, kSlotSpace, userKey(userID), kUploadSlots);
  if (!rows) co_return std::unexpected(rows.error());
  if (!rows->next()) co_return std::optional<UploadSlot>();
  auto ex = co_await http::asio::this_coro::executor;
  co_return std::optional<UploadSlot>(UploadSlot(std::move(ex), locks, userID, static_cast<int>(rows->int64(0))));
}

}  // namespace store
