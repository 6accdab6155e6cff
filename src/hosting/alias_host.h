// An alias's host, "<alias>--<artifact id>": the label's parts, and the
// version the alias points at, read with one query per request. The alias
// pins its version, so that is the current one or a kept one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/context.h"
#include "platform/http/message.h"
#include "platform/pg/pg.h"

namespace hosting {

struct AliasLabel {
  std::string Name;
  std::string ArtifactID;  // as written: not yet checked to be an id
};
// "<name>--<36 characters>" with a valid alias name; nothing for any other label.
std::optional<AliasLabel> aliasLabel(std::string_view label);

// The version that alias `name` of the artifact points at, read with one
// query; nothing after answering the request itself: the plain 404 for an
// alias it does not have, 410 "this alias has expired", or, when the query
// failed, what a failed host query answers.
http::asio::awaitable<std::optional<std::int64_t>> aliasVersion(foundation::Context& s, http::Response& res,
                                                                const std::string& artifactID, const std::string& name);

}  // namespace hosting
