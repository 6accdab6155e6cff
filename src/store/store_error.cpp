#include "store/store_error.h"

#include "foundation/http_util.h"

namespace store {

void writeStoreError(http::Response& res, const StoreError& e) {
  switch (e.Code) {
    case StoreErrc::NotFound: foundation::writeErr(res, 404, "artifact not found"); return;
    case StoreErrc::Quota: foundation::writeErr(res, 413, e.Quota.message()); return;
    case StoreErrc::PathConflict:
      foundation::writeErr(res, 409, "path conflicts with an existing file or folder: " + e.Path);
      return;
    case StoreErrc::Files: foundation::writeErr(res, 500, "could not store files"); return;
    case StoreErrc::Database: break;
  }
  foundation::writeErr(res, 500, "database error");
}

}  // namespace store
