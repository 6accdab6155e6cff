/*
 * Reads an artifact's aliases and sets them on the page data as one row per alias, in the order
 * the store returns them; a failed read passes the database error up and leaves the page data
 * unchanged.
 */
#include "pages/aliases_section.h"

#include "store/aliases.h"

namespace pages {

http::asio::awaitable<std::expected<void, pg::Error>> addAliasesSection(const foundation::Context& ctx,
                                                                        std::string_view artifactID, Data& d) {
  auto aliases = co_await store::listAliases(*ctx.Pool, artifactID);
  if (!aliases) co_return std::unexpected(aliases.error());
  List list;
  for (const auto& a : *aliases) {
    Data row;
    row.set("Name", a.Name)
        .set("Version", a.Version)
        .set("URL", store::aliasURL(ctx.Config, artifactID, a.Name))
        .set("HasExpiry", a.ExpiresAt.has_value());
    // Set only when an expiry exists, so the template has to test HasExpiry first.
    if (a.ExpiresAt) row.set("ExpiresAt", *a.ExpiresAt);
    list.push_back(std::move(row));
  }
  d.set("Aliases", std::move(list));
  co_return std::expected<void, pg::Error>{};
}

}  // namespace pages
