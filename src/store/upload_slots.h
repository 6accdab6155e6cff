// At most kUploadSlots uploads of one user at a time, across every instance
// that shares the database. An upload holds one of the user's slots: a
// session-level advisory lock on (slot, user) taken on a connection set aside
// for these locks (Context::UploadSlots, a pool of one). Such a lock dies with
// its connection, so a killed instance frees its slots at once, and no upload
// holds a pooled connection while its body streams in. One connection holds
// every slot of its instance; a lock taken again by the same session would
// only stack, so the statement skips the slots this session already holds.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "foundation/context.h"
#include "platform/http/message.h"
#include "platform/pg/pg.h"

namespace store {

using http::asio::awaitable;

inline constexpr int kUploadSlots = 4;

// One held slot. release() gives it back; if it was not called, the slot is
// given back in the background when this goes away.
class UploadSlot {
 public:
  UploadSlot(http::asio::any_io_executor ex, std::shared_ptr<pg::Pool> locks, std::int64_t userID, int slot)
      : ex_(std::move(ex)), locks_(std::move(locks)), user_(userID), slot_(slot) {}
  UploadSlot(UploadSlot&& o) noexcept;
  UploadSlot& operator=(UploadSlot&&) = delete;
  ~UploadSlot();
  awaitable<void> release();

 private:
  http::asio::any_io_executor ex_;  // where a background release runs
  std::shared_ptr<pg::Pool> locks_;
  std::int64_t user_;
  int slot_;
};

// A free slot of the user, or nothing when all are held.
awaitable<std::expected<std::optional<UploadSlot>, pg::Error>> takeUploadSlot(
    const std::shared_ptr<pg::Pool>& locks, std::int64_t userID);

}  // namespace store
