// alias list, set and rm: the names an artifact's versions are served
// under (GET/PUT/DELETE /api/artifacts/{id}/aliases[/{name}]).
#include <cstdio>

#include <boost/json.hpp>

#include "cli/alias_name.h"
#include "cli/commands.h"
#include "cli/session.h"
#include "cli/terminal.h"

namespace cli {

namespace json = boost::json;

namespace {

// The id is encoded so that it stays one path segment: "a/b" becomes "a%2Fb".
std::string aliasesPath(const std::string& id) { return "/api/artifacts/" + urlEncode(id) + "/aliases"; }

// Wraps aliasName's message as a usage failure. setAlias and removeAlias call it before connect,
// so a name without a letter or digit fails before any request.
std::expected<std::string, Failure> folded(const std::string& name) {
  auto a = aliasName(name);
  if (!a) return std::unexpected(Failure{kExitUsage, a.error()});
  return *a;
}

// "2026-12-20T15:04:05.123+01:00" -> "2026-12-20 15:04"; null -> "never".
std::string expiry(const json::value& a) {
  const auto* e = a.is_object() ? a.as_object().if_contains("expires_at") : nullptr;
  if (!e || !e->is_string()) return "never";
  std::string t(e->as_string());
  // Sixteen characters reach to the minutes; seconds and offset are dropped without conversion, so
  // the time shown is the one in the offset the service sent.
  if (t.size() > 16) t.resize(16);
  if (t.size() > 10 && t[10] == 'T') t[10] = ' ';
  return t;
}

}  // namespace

Outcome listAliases(const Context& ctx, const std::string& id) {
  auto conn = connect(ctx);
  if (!conn) return std::unexpected(conn.error());
  auto list = callJSON(*conn->api, "GET", aliasesPath(id));
  if (!list) return std::unexpected(list.error());
  // With Json the answer is printed as it came, an empty list included. The notice below belongs
  // to the table form and goes to stderr, so stdout stays empty then.
  if (ctx.Json) {
    printJSON(*list);
    return {};
  }
  const auto* items = list->as_object().if_contains("aliases");
  if (!items || !items->is_array() || items->as_array().empty()) {
    std::fprintf(stderr, "no aliases\n");
    return {};
  }
  std::vector<std::vector<std::string>> rows{{"NAME", "VERSION", "EXPIRES", "URL"}};
  for (const auto& a : items->as_array())
    rows.push_back({stringOf(a, "name"), std::to_string(intOf(a, "version")), expiry(a), stringOf(a, "url")});
  printTable(std::move(rows));
  return {};
}

Outcome setAlias(const Context& ctx, const std::string& id, const std::string& rawName, std::int64_t version,
                 std::optional<std::int64_t> expiresInDays) {
  auto name = folded(rawName);
  if (!name) return std::unexpected(name.error());
  auto conn = connect(ctx);
  if (!conn) return std::unexpected(conn.error());
  json::object body{{"version", version}};
  // Left out when no expiry was given, so the service decides.
  if (expiresInDays) body["expires_in_days"] = *expiresInDays;
  auto set = callJSON(*conn->api, "PUT", aliasesPath(id) + "/" + urlEncode(*name), json::serialize(body));
  if (!set) return std::unexpected(set.error());
  if (ctx.Json) {
    printJSON(*set);
    return {};
  }
  const auto* a = set->as_object().if_contains("alias");
  // A null value takes the place of a missing "alias", so the reference below has something to
  // bind to; expiry then gives "never".
  const json::value none;
  const json::value& alias = a ? *a : none;
  std::fprintf(stderr, "alias %s points at version %lld (expires: %s)\n", printable(*name).c_str(),
               static_cast<long long>(intOf(alias, "version")), expiry(alias).c_str());
  // The URL goes to stdout by itself while the message went to stderr, so a script can capture
  // just the URL.
  std::printf("%s\n", printable(stringOf(alias, "url")).c_str());
  std::fflush(stdout);
  return {};
}

// The name is folded just as in setAlias, so the branch name that made an alias also removes it:
// "feature/Login_Page" is sent as "feature-login-page".
Outcome removeAlias(const Context& ctx, const std::string& id, const std::string& rawName) {
  auto name = folded(rawName);
  if (!name) return std::unexpected(name.error());
  auto conn = connect(ctx);
  if (!conn) return std::unexpected(conn.error());
  auto removed = callJSON(*conn->api, "DELETE", aliasesPath(id) + "/" + urlEncode(*name));
  if (!removed) return std::unexpected(removed.error());
  if (ctx.Json) {
    printJSON(*removed);
    return {};
  }
  std::printf("removed alias %s of %s\n", printable(*name).c_str(), printable(id).c_str());
  return {};
}

}  // namespace cli
