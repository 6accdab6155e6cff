#include "hosting/alias_host.h"

#include "foundation/database_answers.h"
#include "foundation/http_util.h"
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

http::asio::awaitable<std::optional<std::int64_t>> aliasVersion(foundation::Context& s, http::Response& res,
                                                                const std::string& artifactID, const std::string& name) {
  auto row = co_await s.Pool->queryRowPipelined(kPointedSQL, artifactID, name);
  if (!row) {
    if (row.error().noRows || !foundation::answerUndecidedPlain(res))
      foundation::writePlainError(res, 404, "404 page not found");
    co_return std::nullopt;
  }
  if (row->boolean(1)) {
    foundation::writePlainError(res, 410, "this alias has expired");
    co_return std::nullopt;
  }
  co_return row->int64(0);
}

}  // namespace hosting
