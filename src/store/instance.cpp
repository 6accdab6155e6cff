/*
 * Adds a row to `instances` for a starting process and later pushes its lease forward; the id
 * returned by the first call is what the second takes.
 */
#include "store/instance.h"

#include <filesystem>

#include "store/paths.h"

namespace store {

boost::asio::awaitable<std::expected<std::int64_t, pg::Error>> registerInstance(pg::Querier& db,
                                                                                const std::string& dataDir,
                                                                                std::chrono::seconds lease) {
  auto row = co_await db.queryRow(
      "INSERT INTO instances(lease_until) VALUES (now() + $1 * interval '1 second') RETURNING id",
      static_cast<std::int64_t>(lease.count()));
  if (!row) co_return std::unexpected(row.error());
  const std::int64_t id = row->int64(0);
  std::error_code ec;
  // The row comes first because its id names this folder. A failed removal is dropped with ec, and
  // the id is returned all the same.
  std::filesystem::remove_all(instanceStagingDir(dataDir, id), ec);
  co_return id;
}

boost::asio::awaitable<std::expected<bool, pg::Error>> renewLease(pg::Querier& db, std::int64_t id,
                                                                  std::chrono::seconds lease) {
  // Check and extension are one statement: a lease until 12:00:30 renewed at 12:00:31 matches no
  // row, giving false, not an error.
  auto renewed = co_await db.exec(
      "UPDATE instances SET lease_until = now() + $2 * interval '1 second' WHERE id = $1 AND lease_until >= now()", id,
      static_cast<std::int64_t>(lease.count()));
  if (!renewed) co_return std::unexpected(renewed.error());
  co_return *renewed > 0;
}

}  // namespace store
