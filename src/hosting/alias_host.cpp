#include "hosting/alias_host.h"

#include "store/alias_name.h"

namespace hosting {

namespace {

constexpr std::size_t kIdChars = 36;

// The version needs no look of its own: the alias pins it, so it is the
// current one or a kept one for as long as the alias points at it.
constexpr std::string_view kPointedSQL =
    "SELECT version, expires_at IS NOT NULL AND expires_at <= now() FROM artifact_aliases "
    "WHERE artifact_id = $1 AND name = $2";

}  // namespace

std::optional<AliasLabel> aliasLabel(std::string_view label) {
  if (label.size() < kIdChars + 3) return std::nullopt;
  const std::size_t cut = label.size() - kIdChars - 2;
  if (label.substr(cut, 2) != "--") return std::nullopt;
  const std::string_view name = label.substr(0, cut);
  if (store::aliasNameFault(name)) return std::nullopt;
  return AliasLabel{std::string(name), std::string(label.substr(cut + 2))};
}

http::asio::awaitable<std::expected<std::optional<PointedVersion>, pg::Error>> pointedVersion(
    foundation::Context& s, const std::string& artifactID, const std::string& name) {
  auto rows = co_await s.Pool->queryRowPipelined(kPointedSQL, artifactID, name);
  if (!rows) {
    if (rows.error().noRows) co_return std::nullopt;
    co_return std::unexpected(rows.error());
  }
  co_return PointedVersion{rows->int64(0), rows->boolean(1)};
}

}  // namespace hosting
