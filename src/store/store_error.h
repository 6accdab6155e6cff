// Why a store operation changed nothing, and the one place that turns that
// into the HTTP answer.
#pragma once

#include <cstdint>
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
  Intake,        // the request's files could not be read or staged; Message is the 400 answer
  TooManyFiles,      // the artifact would hold more than Limit files
  TooManyArtifacts,  // the owner would have more than Limit artifacts
  TooManyUploads,    // the owner has as many uploads in progress as allowed
};

struct StoreError {
  StoreErrc Code = StoreErrc::Database;
  QuotaError Quota;   // when Code is Quota
  std::string Path;   // when Code is PathConflict: the request's stored path
  std::string Message;     // when Code is Intake
  std::int64_t Limit = 0;  // when Code is TooManyFiles or TooManyArtifacts
  std::string Cause;  // what failed, for diagnosis; never sent to a client
};

StoreError intakeError(std::string message);
// TooManyFiles or TooManyArtifacts with its limit.
StoreError countError(StoreErrc code, std::int64_t limit);

// 404 "artifact not found", 409 "path conflicts with an existing file or
// folder: <path>", 413 with the quota message, "too many files in this
// artifact (limit N)" or "too many artifacts (limit N)", 429 "too many
// uploads in progress", 400 with the intake message, 500 "database error" or
// 500 "could not store files".
void writeStoreError(http::Response& res, const StoreError& e);

}  // namespace store
