// The answers of a request that the database (or, for storage, the data
// folder) failed: by default the ones the service always gave; with
// FAULT_STATUS=http a 503 that says "try again" instead of a 401 or a 404
// that a client or a cache would take for the truth.
#pragma once

#include <optional>

#include "foundation/config.h"
#include "platform/http/message.h"
#include "platform/pg/pg.h"

namespace foundation {

// How faults are answered and logged, set once at start from the settings
// (FAULT_STATUS, LOG_EVENTS) before any request; read-only afterwards.
struct FaultAnswers {
  FaultStatus Status = FaultStatus::Classic;
  bool LogEvents = false;
};
void setFaultAnswers(const Config& cfg);
const FaultAnswers& faultAnswers();
inline bool faultsAsHttp() { return faultAnswers().Status == FaultStatus::Http; }

// 500 {"error":"database error"}; with FAULT_STATUS=http the 503 below.
void writeDatabaseError(http::Response& res);
// The same for pages: 500 "database error", or the plain 503.
void writeDatabaseErrorPage(http::Response& res);

// A request the database left undecided, with FAULT_STATUS=http: 503 with
// Retry-After: 1, as {"error":"service unavailable"} (the API) or the plain
// "503 service unavailable" (artifact hosts, pages). They return false, and
// answer nothing, under the default: the caller then gives its usual answer.
bool answerUndecided(http::Response& res);
bool answerUndecidedPlain(http::Response& res);

// A transaction on `pool`; none, after answering writeDatabaseError, when it
// cannot begin. Dropped without commit, it rolls back.
http::asio::awaitable<std::optional<pg::Tx>> beginOrAnswer(pg::Pool& pool, http::Response& res);

}  // namespace foundation
