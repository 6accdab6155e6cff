// The administrators' consistency check of the rows against the data folder.
#include <array>

#include "foundation/http_util.h"
#include "store/api.h"
#include "store/consistency_check.h"
#include "store/store_error.h"

namespace store {

awaitable<void> Api::apiAdminCheck(Request& req, Response& res, const User&) {
  bool repair = false;
  // As for signup links: only a declared, non-zero length means a body.
  if (req.contentLength && *req.contentLength > 0) {
    const std::array<foundation::JsonField, 1> fields{foundation::JsonField{"repair", &repair}};
    if (!co_await foundation::decodeJSON(req, res, fields)) co_return;
  }
  auto report = co_await checkConsistency(*ctx_.Pool, ctx_.Config.DataDir, repair);
  if (!report) {
    writeStoreError(res, StoreError::database(report.error()));
    co_return;
  }
  foundation::writeJSON(res, 200, checkReply(*report));
}

}  // namespace store
