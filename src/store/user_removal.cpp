#include "store/user_removal.h"

#include <filesystem>
#include <variant>

#include "accounts/user_admin.h"
#include "platform/log/log.h"
#include "store/paths.h"

namespace store {

namespace {

using Refusal = std::variant<RemovalRefused, pg::Error>;

}  // namespace

boost::asio::awaitable<std::expected<std::vector<std::string>, Refusal>> removeUserRows(pg::Querier& tx,
                                                                                        std::int64_t userID) {
  // The row lock waits for the user's uploads, which hold it while they
  // change a folder.
  auto target = co_await accounts::lockAccount(tx, userID);
  if (!target) co_return std::unexpected(Refusal(target.error()));
  if (!*target) co_return std::unexpected(Refusal(RemovalRefused::NoSuchUser));
  if ((*target)->IsAdmin && !(*target)->Disabled) {
    auto other = co_await accounts::otherActiveAdmin(tx, userID);
    if (!other) co_return std::unexpected(Refusal(other.error()));
    if (!*other) co_return std::unexpected(Refusal(RemovalRefused::LastAdmin));
  }
  // A deploy between its commit and its swap holds its placement's row
  // until its tree is in place: waited for here, so that no swap puts a
  // folder back after the removal. The other placements of these artifacts
  // (of instances that stopped) go with them: their folders go as a whole.
  auto held = co_await tx.exec(
      "SELECT p.id FROM placements p JOIN artifacts a ON a.id = p.artifact_id WHERE a.owner_id = $1 FOR UPDATE OF p",
      userID);
  if (!held) co_return std::unexpected(Refusal(held.error()));
  auto gone = co_await tx.exec(
      "DELETE FROM placements WHERE artifact_id IN (SELECT id FROM artifacts WHERE owner_id = $1)", userID);
  if (!gone) co_return std::unexpected(Refusal(gone.error()));
  auto named = co_await tx.query(
      "INSERT INTO folder_removals(artifact_id) SELECT id FROM artifacts WHERE owner_id = $1 "
      "ON CONFLICT DO NOTHING RETURNING artifact_id::text",
      userID);
  if (!named) co_return std::unexpected(Refusal(named.error()));
  std::vector<std::string> ids;
  while (named->next()) ids.emplace_back(named->text(0));
  // The link the account was made with goes too, so that it cannot make
  // another (its used_by would be emptied by the schema's rule).
  auto link = co_await tx.exec("DELETE FROM signup_tokens WHERE used_by = $1", userID);
  if (!link) co_return std::unexpected(Refusal(link.error()));
  // Sessions, tokens, artifacts and their files, settings and versions follow by cascade.
  auto user = co_await tx.exec("DELETE FROM users WHERE id = $1", userID);
  if (!user) co_return std::unexpected(Refusal(user.error()));
  co_return ids;
}

boost::asio::awaitable<void> removeArtifactFolders(pg::Pool& db, std::string dataDir,
                                                   std::vector<std::string> artifactIDs) {
  if (artifactIDs.empty()) co_return;
  for (const auto& id : artifactIDs) {
    std::error_code ignored;
    std::filesystem::remove_all(artifactDir(dataDir, id), ignored);
    std::filesystem::remove_all(versionsDir(dataDir, id), ignored);
  }
  // Left in the table when this fails: the next recovery pass removes them again.
  (void)co_await db.exec("DELETE FROM folder_removals WHERE artifact_id = ANY($1::uuid[])", artifactIDs);
}

boost::asio::awaitable<void> removeLeftFolders(pg::Pool& db, std::string dataDir) {
  auto rows = co_await db.query("SELECT artifact_id::text FROM folder_removals ORDER BY created_at");
  if (!rows) co_return;  // the next pass tries again
  std::vector<std::string> ids;
  while (rows->next()) ids.emplace_back(rows->text(0));
  if (ids.empty()) co_return;
  co_await removeArtifactFolders(db, dataDir, ids);
  for (const auto& id : ids) logging::line("recovery: folders of removed artifact " + id + " removed");
}

}  // namespace store
