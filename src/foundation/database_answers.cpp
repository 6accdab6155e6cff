/*
 * Picks between two sets of error answers from one stored setting: each database-error writer
 * first asks its matching undecided function, and writes its 500 only when that declines.
 */
#include "foundation/database_answers.h"

#include "foundation/http_util.h"

namespace foundation {

namespace {

// No lock guards it, so a write while requests are running would be a data race.
FaultAnswers gAnswers;

void writeUnavailable(http::Response& res) {
  writeErr(res, 503, "service unavailable");
  res.headers.set("Retry-After", "1");
}

void writeUnavailablePlain(http::Response& res) {
  writePlainError(res, 503, "503 service unavailable");
  res.headers.set("Retry-After", "1");
}

}  // namespace

void setFaultAnswers(const Config& cfg) { gAnswers = FaultAnswers{cfg.Faults, cfg.LogEvents}; }

const FaultAnswers& faultAnswers() { return gAnswers; }

void writeDatabaseError(http::Response& res) {
  // Without this return the 500 would replace the 503's status and body but leave its Retry-After
  // header behind.
  if (answerUndecided(res)) return;
  writeErr(res, 500, "database error");
}

void writeDatabaseErrorPage(http::Response& res) {
  if (answerUndecidedPlain(res)) return;
  writePlainError(res, 500, "database error");
}

bool answerUndecided(http::Response& res) {
  if (!faultsAsHttp()) return false;
  writeUnavailable(res);
  return true;
}

bool answerUndecidedPlain(http::Response& res) {
  if (!faultsAsHttp()) return false;
  writeUnavailablePlain(res);
  return true;
}

http::asio::awaitable<std::optional<pg::Tx>> beginOrAnswer(pg::Pool& pool, http::Response& res) {
  auto tx = co_await pool.begin();
  if (!tx) {
    writeDatabaseError(res);
    // The response is already filled here, so the caller only has to return.
    co_return std::nullopt;
  }
  co_return std::move(*tx);
}

}  // namespace foundation
