#include "foundation/database_answers.h"

#include "foundation/http_util.h"

namespace foundation {

void writeDatabaseError(http::Response& res) { writeErr(res, 500, "database error"); }

http::asio::awaitable<std::optional<pg::Tx>> beginOrAnswer(pg::Pool& pool, http::Response& res) {
  auto tx = co_await pool.begin();
  if (!tx) {
    writeDatabaseError(res);
    co_return std::nullopt;
  }
  co_return std::move(*tx);
}

}  // namespace foundation
