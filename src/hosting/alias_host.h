// An alias's host, "<alias>--<artifact id>": the label's parts, and the
// version the alias points at, read with one query per request.
#pragma once

#include <cstdint>
#include <expected>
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

struct PointedVersion {
  std::int64_t Version = 0;
  bool Expired = false;
};
// What alias `name` of the artifact points at; nothing when it has none.
http::asio::awaitable<std::expected<std::optional<PointedVersion>, pg::Error>> pointedVersion(
    foundation::Context& s, const std::string& artifactID, const std::string& name);

}  // namespace hosting
