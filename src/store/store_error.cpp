/*
 * Builds the store's errors and turns them into HTTP answers. Each factory sets a code and just
 * the fields that its answer or log line needs, and writeStoreError later picks status and text by
 * that code. An error that also carries an errno may be answered as a storage fault instead; that
 * is tried first and overrides the code. The causes of database and file errors are kept in the
 * error but do not go into the answer.
 */
#include "store/store_error.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "foundation/database_answers.h"
#include "foundation/http_util.h"
#include "platform/log/log.h"
#include "platform/text/human_bytes.h"
#include "platform/text/json.h"

namespace store {

namespace {

// The other fields keep their defaults; an Errno left at 0 is what keeps an error out of
// answerStorageFault.
StoreError withCode(StoreErrc code) {
  StoreError e;
  e.Code = code;
  return e;
}

}  // namespace

StoreError StoreError::notFound(std::string cause) {
  StoreError e = withCode(StoreErrc::NotFound);
  e.Cause = std::move(cause);
  return e;
}

StoreError StoreError::versionNotFound() { return withCode(StoreErrc::VersionNotFound); }

StoreError StoreError::fileNotFound() { return withCode(StoreErrc::FileNotFound); }

StoreError StoreError::quota(QuotaError q) {
  StoreError e = withCode(StoreErrc::Quota);
  e.Quota = q;
  return e;
}

StoreError StoreError::tooManyFiles(std::int64_t limit) {
  StoreError e = withCode(StoreErrc::TooManyFiles);
  e.Limit = limit;
  return e;
}

StoreError StoreError::tooManyArtifacts(std::int64_t limit) {
  StoreError e = withCode(StoreErrc::TooManyArtifacts);
  e.Limit = limit;
  return e;
}

StoreError StoreError::tooManyUploads() { return withCode(StoreErrc::TooManyUploads); }

StoreError StoreError::pathConflict(std::string path) {
  StoreError e = withCode(StoreErrc::PathConflict);
  e.Path = std::move(path);
  return e;
}

StoreError StoreError::missing(std::vector<std::string> paths) {
  StoreError e = withCode(StoreErrc::Missing);
  e.Missing = std::move(paths);
  return e;
}

StoreError StoreError::badRequest(std::string message) {
  StoreError e = withCode(StoreErrc::BadRequest);
  e.Message = std::move(message);
  return e;
}

// Keeps only the message of the error; the rest of `err` is not carried on.
StoreError StoreError::database(const pg::Error& err) { return database(err.message); }

StoreError StoreError::database(std::string cause) {
  StoreError e = withCode(StoreErrc::Database);
  e.Cause = std::move(cause);
  return e;
}

StoreError StoreError::files(std::string cause) {
  StoreError e = withCode(StoreErrc::Files);
  e.Cause = std::move(cause);
  return e;
}

StoreError StoreError::aliasNotFound() { return withCode(StoreErrc::AliasNotFound); }

StoreError StoreError::tooManyAliases(std::int64_t limit) {
  StoreError e = withCode(StoreErrc::TooManyAliases);
  e.Limit = limit;
  return e;
}

// Uses the Quota field for the bytes of history kept and allowed. The code, not the field, decides
// the text, so this does not read like an upload over its quota.
StoreError StoreError::historyFull(std::int64_t used, std::int64_t limit) {
  StoreError e = withCode(StoreErrc::HistoryFull);
  e.Quota = QuotaError{used, limit};
  return e;
}

StoreError StoreError::versionInUse(std::string message) {
  StoreError e = withCode(StoreErrc::VersionInUse);
  e.Message = std::move(message);
  return e;
}

// A bad request that remembers the failed system call. By default it is answered 400 with the
// message; with storage faults answered as such, an `err` of ENOSPC makes it a 507.
StoreError StoreError::staging(std::string message, std::string operation, int err) {
  StoreError e = badRequest(std::move(message));
  e.Operation = std::move(operation);
  e.Errno = err;
  return e;
}

// Like the one-argument form, answered 500 by default, but with the errno that lets
// writeStoreError answer 507 or 503.
StoreError StoreError::files(std::string cause, std::string operation, int err) {
  StoreError e = files(std::move(cause));
  e.Operation = std::move(operation);
  e.Errno = err;
  return e;
}

// A used-up disk quota counts as a full disk; a read-only file system and an I/O error count as
// unavailable. Any other number, such as EACCES, is None and keeps the answer of the error's code.
StorageFault storageFaultOf(int err) {
  switch (err) {
    case ENOSPC:
    case EDQUOT: return StorageFault::Full;
    case EROFS:
    case EIO: return StorageFault::Unavailable;
    default: return StorageFault::None;
  }
}

namespace {

// With FAULT_STATUS=http, a storage fault of the server's answered as one;
// false when the error is not one (or the default answers are kept).
bool answerStorageFault(http::Response& res, const StoreError& e) {
  // Errors without a system call behind them leave here, and so does everything when faults are
  // not to be answered as HTTP statuses.
  if (e.Errno == 0 || !foundation::faultsAsHttp()) return false;
  const StorageFault fault = storageFaultOf(e.Errno);
  if (fault == StorageFault::None) return false;
  if (foundation::faultAnswers().LogEvents) {
    // A glibc function that gives a null pointer for a number it does not know; the log line then
    // shows the number itself.
    const char* name = ::strerrorname_np(e.Errno);
    // Taken from the answer's headers, not the request's, so the id is logged only if it was set
    // on `res` before this call.
    const auto request = res.headers.get("X-Request-Id");
    logging::line("storage fault: " + e.Operation + ": " + (name ? name : std::to_string(e.Errno)) + " (" +
                  std::strerror(e.Errno) + ")" + (request ? ", request " + std::string(*request) : std::string()));
  }
  if (fault == StorageFault::Full) {
    foundation::writeErr(res, 507, "insufficient storage");
  } else {
    foundation::writeErr(res, 503, "storage unavailable");
    // In seconds, and only with the 503: a full disk is not announced as something to try again
    // soon.
    res.headers.set("Retry-After", "1");
  }
  return true;
}

}  // namespace

// Writes one answer for the error; callers return right after it. The switch has no default, so a
// code added without a case would end in the database answer below it.
void writeStoreError(http::Response& res, const StoreError& e) {
  if (answerStorageFault(res, e)) return;
  switch (e.Code) {
    case StoreErrc::NotFound: foundation::writeErr(res, 404, "artifact not found"); return;
    case StoreErrc::VersionNotFound: foundation::writeErr(res, 404, "version not found"); return;
    case StoreErrc::FileNotFound: foundation::writeErr(res, 404, "file not found"); return;
    case StoreErrc::Quota: foundation::writeErr(res, 413, e.Quota.message()); return;
    case StoreErrc::TooManyFiles:
      foundation::writeErr(res, 413, "too many files in this artifact (limit " + std::to_string(e.Limit) + ")");
      return;
    case StoreErrc::TooManyArtifacts:
      foundation::writeErr(res, 413, "too many artifacts (limit " + std::to_string(e.Limit) + ")");
      return;
    case StoreErrc::TooManyUploads: foundation::writeErr(res, 429, "too many uploads in progress"); return;
    case StoreErrc::PathConflict:
      foundation::writeErr(res, 409, "path conflicts with an existing file or folder: " + e.Path);
      return;
    // Written by hand because the paths go out as a list next to the error text, so that a client
    // can read them without parsing the message.
    case StoreErrc::Missing: {
      text::JsonWriter w;
      w.beginObject();
      w.key("error").string("missing files");
      w.key("missing").beginArray();
      for (const auto& p : e.Missing) w.string(p);
      w.endArray();
      w.endObject();
      foundation::writeJSON(res, 409, w);
      return;
    }
    case StoreErrc::BadRequest: foundation::writeErr(res, 400, e.Message); return;
    case StoreErrc::Files: foundation::writeErr(res, 500, "could not store files"); return;
    case StoreErrc::AliasNotFound: foundation::writeErr(res, 404, "alias not found"); return;
    case StoreErrc::TooManyAliases:
      foundation::writeErr(res, 413, "too many aliases (limit " + std::to_string(e.Limit) + ")");
      return;
    case StoreErrc::HistoryFull:
      foundation::writeErr(res, 413, "version history full: " + text::humanBytes(e.Quota.Used) + " of " +
                                         text::humanBytes(e.Quota.Limit) + " kept; delete aliases or old versions");
      return;
    case StoreErrc::VersionInUse: foundation::writeErr(res, 409, e.Message); return;
    // Leaves the switch for the shared database answer, which is not given the cause.
    case StoreErrc::Database: break;
  }
  foundation::writeDatabaseError(res);
}

}  // namespace store
