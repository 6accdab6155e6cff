// Why a store operation changed nothing, and the one place that turns that
// into the HTTP answer.
#pragma once

#include <string>

#include "platform/http/message.h"
#include "store/artifacts.h"

namespace store {

enum class StoreErrc {
  NotFound,  // the owner has no such artifact
  Quota,     // the upload would take its owner over the quota
  Database,  // a statement or the commit failed
  Files,     // a file could not be recorded or moved into place
  PathConflict,  // a path needs a folder where a file is, or a file where a folder is
};

struct StoreError {
  StoreErrc Code = StoreErrc::Database;
  QuotaError Quota;   // when Code is Quota
  std::string Path;   // when Code is PathConflict: the request's stored path
  std::string Cause;  // what failed, for diagnosis; never sent to a client
};

// 404 "artifact not found", 409 "path conflicts with an existing file or
// folder: <path>", 413 with the quota message, 500 "database error" or 500
// "could not store files".
void writeStoreError(http::Response& res, const StoreError& e);

}  // namespace store
