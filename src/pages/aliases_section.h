// The artifact page's Aliases section: each alias with the version it
// points at, its host and its expiry, as page data.
#pragma once

#include <expected>
#include <string_view>

#include "foundation/context.h"
#include "pages/pages.h"
#include "platform/http/message.h"
#include "platform/pg/pg.h"

namespace pages {

// Sets "Aliases" (Name, Version, URL, HasExpiry, ExpiresAt) on `d`.
http::asio::awaitable<std::expected<void, pg::Error>> addAliasesSection(const foundation::Context& ctx,
                                                                        std::string_view artifactID, Data& d);

}  // namespace pages
