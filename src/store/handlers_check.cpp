// The administrators' consistency check of the rows against the data folder.
#include <array>

#include "foundation/http_util.h"
#include "foundation/server.h"
#include "store/consistency_check.h"
#include "store/store_error.h"

namespace foundation {

awaitable<void> Server::apiAdminCheck(Request& req, Response& res) {
  bool repair = false;
  // As for signup links: only a declared, non-zero length means a body.
  if (req.contentLength && *req.contentLength > 0) {
    const std::array<JsonField, 1> fields{JsonField{"repair", &repair}};
    if (!co_await decodeJSON(req, res, fields)) co_return;
  }
  auto report = co_await store::checkConsistency(*db, cfg.DataDir, repair);
  if (!report) {
    store::writeStoreError(res, store::StoreError::database(report.error()));
    co_return;
  }
  writeJSON(res, 200, store::checkReply(*report));
}

}  // namespace foundation
