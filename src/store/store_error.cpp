/*
 * Builds store errors and turns them into HTTP answers. The two helpers fill the field that their
 * code's answer reads, and writeStoreError picks the status and text from Code, reading only the
 * fields that belong to it. Cause is not read here, so its diagnostic text stays out of the
 * response.
 */
#include "store/store_error.h"

#include <string>
#include <utility>

#include "foundation/http_util.h"

namespace store {

StoreError intakeError(std::string message) {
  StoreError e{StoreErrc::Intake, {}, {}, {}};
  e.Message = std::move(message);
  return e;
}

StoreError countError(StoreErrc code, std::int64_t limit) {
  StoreError e{code, {}, {}, {}};
  e.Limit = limit;
  return e;
}

void writeStoreError(http::Response& res, const StoreError& e) {
  switch (e.Code) {
    case StoreErrc::NotFound: foundation::writeErr(res, 404, "artifact not found"); return;
    case StoreErrc::Quota: foundation::writeErr(res, 413, e.Quota.message()); return;
    case StoreErrc::PathConflict:
      foundation::writeErr(res, 409, "path conflicts with an existing file or folder: " + e.Path);
      return;
    case StoreErrc::Intake: foundation::writeErr(res, 400, e.Message); return;
    case StoreErrc::TooManyFiles:
      foundation::writeErr(res, 413, "too many files in this artifact (limit " + std::to_string(e.Limit) + ")");
      return;
    case StoreErrc::TooManyArtifacts:
      foundation::writeErr(res, 413, "too many artifacts (limit " + std::to_string(e.Limit) + ")");
      return;
    case StoreErrc::TooManyUploads: foundation::writeErr(res, 429, "too many uploads in progress"); return;
    case StoreErrc::Files: foundation::writeErr(res, 500, "could not store files"); return;
    // Shares the answer after the switch, which also covers a value that matches no case; the
    // other cases return so that only one answer is written.
    case StoreErrc::Database: break;
  }
  foundation::writeErr(res, 500, "database error");
}

}  // namespace store
