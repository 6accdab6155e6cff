// Why a store operation (an upload, a deploy, a query behind an artifact
// route) changed nothing, and the one place that turns that into the HTTP
// answer. Errors are made by the named constructors; each fills only what
// its answer needs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/http/message.h"
#include "platform/pg/pg.h"
#include "store/artifacts.h"

namespace store {

enum class StoreErrc {
  NotFound,          // the owner has no such artifact
  VersionNotFound,   // the artifact has no such kept version
  FileNotFound,      // the artifact has no file at the path
  Quota,             // the change would take its owner over the quota
  TooManyFiles,      // the artifact would hold more than Limit files
  TooManyArtifacts,  // the owner would have more than Limit artifacts
  TooManyUploads,    // the owner has as many uploads in progress as allowed
  PathConflict,      // a path needs a folder where a file is, or a file where a folder is
  Missing,           // a deploy's manifest names files neither sent nor stored with that hash
  BadRequest,        // the request's files or form could not be read or staged; Message is the answer
  Database,          // a statement or the commit failed
  Files,             // a file could not be recorded or moved into place
  AliasNotFound,     // the artifact has no alias of that name
  TooManyAliases,    // the artifact would have more than Limit aliases
  HistoryFull,       // the kept versions would hold more than the history limit (Quota)
  VersionInUse,      // the version cannot be deleted; Message is the answer
};

// What the errno of a failed file-system call says of the data folder:
// Full (ENOSPC, EDQUOT), Unavailable (EROFS, EIO), or nothing of it.
enum class StorageFault { None, Full, Unavailable };
StorageFault storageFaultOf(int err);

struct StoreError {
  StoreErrc Code = StoreErrc::Database;
  QuotaError Quota;                  // Quota
  std::string Path;                  // PathConflict: the request's stored path
  std::string Message;               // BadRequest
  std::int64_t Limit = 0;            // TooManyFiles, TooManyArtifacts
  std::vector<std::string> Missing;  // Missing, in path order
  std::string Cause;                 // what failed, for diagnosis; never sent to a client
  int Errno = 0;                     // BadRequest, Files: the failed file-system call's errno, if one failed
  std::string Operation;             // with Errno: that call, as the log names it

  static StoreError notFound(std::string cause = {});
  static StoreError versionNotFound();
  static StoreError fileNotFound();
  static StoreError quota(QuotaError q);
  static StoreError tooManyFiles(std::int64_t limit);
  static StoreError tooManyArtifacts(std::int64_t limit);
  static StoreError tooManyUploads();
  static StoreError pathConflict(std::string path);
  static StoreError missing(std::vector<std::string> paths);
  static StoreError badRequest(std::string message);
  static StoreError database(const pg::Error& e);
  static StoreError database(std::string cause);
  static StoreError files(std::string cause);
  static StoreError aliasNotFound();
  static StoreError tooManyAliases(std::int64_t limit);
  static StoreError historyFull(std::int64_t used, std::int64_t limit);
  static StoreError versionInUse(std::string message);
  // A file-system call that failed with `err` while staging the request's
  // files: answered as BadRequest with `message` unless FAULT_STATUS=http
  // takes the errno for the server's fault.
  static StoreError staging(std::string message, std::string operation, int err);
  // The same for storing files: Files unless FAULT_STATUS=http.
  static StoreError files(std::string cause, std::string operation, int err);
};

// 404 "artifact not found", "version not found" or "file not found"; 409
// "path conflicts with an existing file or folder: <path>" or
// {"error": "missing files", "missing": [...]}; 413 with the quota message,
// "too many files in this artifact (limit N)" or "too many artifacts (limit
// N)"; 429 "too many uploads in progress"; 400 with the message; 500
// "database error" or 500 "could not store files"; 404 "alias not found", 413
// "too many aliases (limit N)" or "version history full: <used> of <limit>
// kept; delete aliases or old versions", 409 with a version's message. With FAULT_STATUS=http, a
// file-system call that failed for want of space answers 507 {"error":
// "insufficient storage"}, one that found the data folder read-only or
// broken 503 {"error": "storage unavailable"}, logged (operation and errno)
// when LOG_EVENTS is on; a database failure answers 503 as
// writeDatabaseError does.
void writeStoreError(http::Response& res, const StoreError& e);

}  // namespace store
