// What every module of the service is given: the settings, the database
// pools and the few values that change while the process runs. Each module
// keeps a reference to the one context that main builds; its handlers are
// the module's own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/config.h"
#include "foundation/replica_reads.h"
#include "platform/pg/pg.h"

namespace foundation {

struct Context {
  // `readPool`: the replica for the busy lookups (DATABASE_READ_URL), or null.
  Context(const foundation::Config& config, std::shared_ptr<pg::Pool> pool, std::shared_ptr<pg::Pool> readPool = nullptr)
      : Config(config), Pool(std::move(pool)), Lookups(Pool, std::move(readPool), config.DatabaseReadMaxLag) {}

  const foundation::Config& Config;
  std::shared_ptr<pg::Pool> Pool;
  // The existence and session lookups: on the replica first, when there is one.
  ReplicaReads Lookups;
  // One connection of its own that holds the upload slots' locks
  // (store/upload_slots.h); the service always sets it, in-process tests may not.
  std::shared_ptr<pg::Pool> UploadSlots;
  // Set once the process has begun to stop: /readyz answers 503 from then
  // on, so that front servers send new requests elsewhere.
  std::atomic<bool> Draining{false};
  // This instance's row in `instances`, which names its staging folder; a
  // new one when the lease on the old one was lost.
  std::atomic<std::int64_t> InstanceID{0};
  // The key of the artifact hosts' password cookies, the same on every
  // instance (it lives in the database); set at start.
  std::string SiteCookieKey;
};

}  // namespace foundation
