// Whether the front server may obtain a certificate for a name: its
// on-demand TLS asks GET /tls/allowed?domain=<name> at the first handshake
// for a name it has none for. Every name the service answers for is
// allowed, and nothing else, so that nobody can make it request
// certificates for arbitrary names. Answered from primary-key lookups, never
// from the data folder.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "foundation/context.h"
#include "platform/http/message.h"

namespace hosting {

// The application's own names (the base domain and "www." before it), an
// active custom domain, and the hosts under the artifact domain that serve
// an existing artifact ("<id>", and "<id>--v<n>" of its current or a kept
// version). `name` as normalDomainName gives it.
http::asio::awaitable<std::expected<bool, pg::Error>> certificateAllowed(const foundation::Context& ctx,
                                                                         std::string_view name);

// GET /tls/allowed?domain=<name>: 200 "ok" when allowed, 404 otherwise; 503
// when the database could not say (the front server then tries later).
// Refusals are logged with LOG_EVENTS=on.
http::asio::awaitable<void> tlsAllowed(const foundation::Context& ctx, http::Request& req, http::Response& res);

}  // namespace hosting
