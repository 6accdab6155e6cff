// login, logout, whoami, list, versions, rollback and delete.
#include "cli/commands.h"

#include <unistd.h>
#include <algorithm>
#include <cstdio>

#include <boost/json.hpp>

#include "cli/progress.h"
#include "cli/session.h"
#include "cli/terminal.h"

namespace cli {

namespace json = boost::json;

namespace {

// The name must match the cookie that Api::setSession sends back, since the value sessionFrom cuts
// out under this name is what later requests carry.
constexpr std::string_view kSessionCookie = "quorvel_session";
constexpr std::size_t kMaxTokenName = 64;

// Each entry is the value of one Set-Cookie header, so "quorvel_session=abc; Path=/" gives "abc".
// The first match with a value wins.
std::optional<std::string> sessionFrom(const std::vector<std::string>& setCookies) {
  for (const auto& c : setCookies) {
    // The '=' must follow the name directly, or a cookie such as "quorvel_session_old=x" would
    // pass the prefix test. The size test comes first so that the index lies within the string.
    if (!c.starts_with(kSessionCookie) || c.size() <= kSessionCookie.size() || c[kSessionCookie.size()] != '=')
      continue;
    std::string value = c.substr(kSessionCookie.size() + 1);
    // Without attributes find gives npos and substr keeps the whole value. An empty value, as in a
    // header that clears the cookie, is passed over and the search goes on.
    value = value.substr(0, value.find(';'));
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

// "quorvel-deploy on <host name>", so the token list tells where each is used.
std::string tokenName() {
  // Zeroed and filled to one byte less than its size, so the name ends in a null even where
  // gethostname cuts a long one without writing a terminator.
  char host[256] = {};
  std::string name = "quorvel-deploy";
  if (::gethostname(host, sizeof host - 1) == 0 && host[0]) name += " on " + std::string(host);
  // The limit counts bytes: "quorvel-deploy on " takes 18 of the 64, which leaves 46 for the host
  // name.
  if (name.size() > kMaxTokenName) name.resize(kMaxTokenName);
  return name;
}

// "2026-12-20T15:04:05.123+01:00" -> "2026-12-20 15:04:05"
std::string shortTime(std::string t) {
  // Date, separator and time take 10 + 1 + 8 = 19 characters. The offset is dropped without
  // converting, so the time shown is the one the service wrote. A shorter or empty string is not
  // cut.
  if (t.size() > 19) t.resize(19);
  std::replace(t.begin(), t.end(), 'T', ' ');
  return t;
}

// Null when `v` is no object, lacks the key or holds something other than an array there. The
// pointer leads into `v`, which must outlive it.
const json::array* arrayOf(const json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  const auto* m = o ? o->if_contains(key) : nullptr;
  return m ? m->if_array() : nullptr;
}

// The id comes from the command line: encoded, a '/' or '?' in it stays inside this one path
// element instead of changing the route.
std::string artifactPath(const std::string& id) { return "/api/artifacts/" + urlEncode(id); }

// True when the token `id` is revoked with the session at `url`; `endSession`
// signs that session out too.
bool revokeWith(const std::string& url, const std::string& session, std::int64_t id, bool endSession) {
  if (session.empty()) return false;
  Api api(url, "");
  api.setSession(session);
  auto revoked = api.call("DELETE", "/api/tokens/" + std::to_string(id));
  // Any status outside 200 to 299 counts as not revoked, 404 included, so revokeHeld goes on to
  // its next way of finding out.
  if (!revoked || !revoked->ok()) return false;
  // Comes after the DELETE, which needs the session alive. Its result is dropped because the token
  // is already revoked by then.
  if (endSession) (void)api.call("POST", "/api/logout");
  return true;
}

// Revokes the token a credentials file held before login replaces it, so
// that no earlier login leaves a token alive. The token routes take a
// session, not the token: the file's own session, else the new one (the
// same user logging in again after that session ended). Nothing to say when
// it is revoked, or when the service no longer takes it anyway; otherwise
// the reason it stays.
std::optional<std::string> revokeHeld(const Credentials& held, const std::string& url, const std::string& session) {
  if (held.TokenID > 0) {
    // The file's session is ended too, as login is about to overwrite the only record of it here.
    if (revokeWith(held.URL, held.Session, held.TokenID, true)) return std::nullopt;
    // The new session is sent only to the service that issued it, hence the URL comparison. It
    // must not be ended: login stores it with the new token for a later logout.
    if (held.URL == url && revokeWith(url, session, held.TokenID, false)) return std::nullopt;
  }
  if (held.Token.empty() || held.URL.empty()) return std::nullopt;
  // Neither session worked, so the token itself is tried: only a refused token proves that nothing
  // is left to revoke. A network failure proves nothing and is returned as the reason.
  Api api(held.URL, held.Token);
  auto me = api.call("GET", "/api/me");
  if (!me) return me.error().Message;
  if (me->TokenRefused) return std::nullopt;
  return me->ok() ? std::string("the service still takes it") : refusalText(*me);
}

}  // namespace

Outcome login(const Context& ctx, const std::string& rawURL, const std::optional<std::string>& username) {
  // URL and credentials path are settled before any prompt, so a usage error shows up before the
  // user types a password.
  auto url = normalizeURL(rawURL);
  if (!url) return std::unexpected(Failure{kExitUsage, url.error()});
  auto path = credentialsPath(ctx.Env);
  if (!path) return std::unexpected(Failure{kExitUsage, path.error()});

  std::string user;
  if (username) {
    user = *username;
  } else {
    auto asked = ask("User name: ", true);
    if (!asked) return std::unexpected(Failure{kExitUsage, asked.error()});
    user = std::move(*asked);
  }
  auto password = ask("Password: ", false);
  if (!password) return std::unexpected(Failure{kExitUsage, password.error()});

  Api api(*url, "");
  json::object credentials{{"username", user}, {"password", *password}};
  auto answer = api.call("POST", "/api/login", json::serialize(credentials));
  if (!answer) return std::unexpected(Failure{kExitRefused, answer.error().Message});
  if (!answer->ok()) return std::unexpected(Failure{kExitRefused, refusalText(*answer)});
  auto session = sessionFrom(answer->SetCookies);
  if (!session) return std::unexpected(Failure{kExitRefused, "the service signed in without a session cookie"});
  // From here on the same connection carries the session, which the token route below requires.
  api.setSession(*session);

  auto created = callJSON(api, "POST", "/api/tokens", json::serialize(json::object{{"name", tokenName()}}));
  if (!created) return std::unexpected(created.error());
  Credentials c;
  c.URL = *url;
  c.Token = stringOf(*created, "secret");
  // When the answer has no "token" member the id stays 0, which logout and revokeHeld read as
  // unknown.
  if (const auto* t = created->as_object().if_contains("token")) c.TokenID = intOf(*t, "id");
  c.Session = *session;
  // Checked before the earlier token is touched: revoking that one first would leave the user
  // without a working token.
  if (c.Token.empty()) return std::unexpected(Failure{kExitRefused, "the service's token answer holds no secret"});
  // The file about to be replaced: its token is revoked before the file
  // is, once the new one exists (a login that fails leaves both as they
  // were). A file that cannot be read holds none this command could revoke.
  if (auto held = loadCredentials(*path); held && *held) {
    // A token that stays alive only earns a warning, and the login goes on to save the new
    // credentials.
    if (auto kept = revokeHeld(**held, *url, *session))
      std::fprintf(stderr,
                   "warning: the earlier token (id %lld) could not be revoked (%s): revoke it in the "
                   "service's token list\n",
                   static_cast<long long>((*held)->TokenID), printable(*kept).c_str());
  }
  if (auto saved = saveCredentials(*path, c); !saved) return std::unexpected(Failure{kExitRefused, saved.error()});
  std::printf("logged in to %s as %s; the token is kept in %s\n", printable(*url).c_str(), printable(user).c_str(),
              printable(path->string()).c_str());
  return {};
}

Outcome logout(const Context& ctx) {
  auto path = credentialsPath(ctx.Env);
  if (!path) return std::unexpected(Failure{kExitUsage, path.error()});
  auto loaded = loadCredentials(*path);
  if (!loaded) return std::unexpected(Failure{kExitRefused, loaded.error()});
  if (!*loaded) {
    std::printf("not logged in\n");
    return {};
  }
  const Credentials& c = **loaded;
  // The token is revoked with the session it was made in: the token routes
  // take no Bearer.
  std::optional<std::string> notRevoked;
  // The DELETE needs both the session and the id, so without either no request is made and only
  // the file is removed.
  if (c.Session.empty() || c.TokenID <= 0) {
    notRevoked = "the credentials file does not say which token it is";
  } else {
    Api api(c.URL, "");
    api.setSession(c.Session);
    auto revoked = api.call("DELETE", "/api/tokens/" + std::to_string(c.TokenID));
    if (!revoked) notRevoked = revoked.error().Message;
    else if (!revoked->ok() && revoked->Status != 404) notRevoked = refusalText(*revoked);
    else (void)api.call("POST", "/api/logout");
  }
  // The file goes whether or not the service answered, so logout also works offline. The
  // revocation failure is reported afterwards, through the exit status.
  if (auto removed = removeCredentials(*path); !removed) return std::unexpected(Failure{kExitRefused, removed.error()});
  if (notRevoked)
    return std::unexpected(Failure{kExitRefused, "logged out here, but the token could not be revoked (" + *notRevoked +
                                                     "): revoke it in the service's token list"});
  std::printf("logged out of %s\n", printable(c.URL).c_str());
  return {};
}

Outcome whoami(const Context& ctx) {
  auto conn = connect(ctx);
  if (!conn) return std::unexpected(conn.error());
  auto me = callJSON(*conn->api, "GET", "/api/me");
  if (!me) return std::unexpected(me.error());
  if (ctx.Json) {
    printJSON(*me);
    return {};
  }
  const json::value* user = me->as_object().if_contains("user");
  // A null value stands in for a missing "user", so the reads below need no pointer test.
  const json::value none;
  const json::value& u = user ? *user : none;
  // Only a JSON true counts: a missing member, a number or the string "true" shows no
  // administrator mark.
  const bool admin = u.is_object() && u.as_object().if_contains("is_admin") && u.as_object().at("is_admin").is_bool() &&
                     u.as_object().at("is_admin").as_bool();
  std::printf("%s%s at %s\n", printable(stringOf(u, "username")).c_str(), admin ? " (administrator)" : "",
              printable(conn->target.URL).c_str());
  return {};
}

Outcome listArtifacts(const Context& ctx) {
  auto conn = connect(ctx);
  if (!conn) return std::unexpected(conn.error());
  auto list = callJSON(*conn->api, "GET", "/api/artifacts");
  if (!list) return std::unexpected(list.error());
  // Handled before the rows are looked at, so an empty list still gives JSON output. The text
  // branch says "no artifacts" on standard error and leaves standard output empty.
  if (ctx.Json) {
    printJSON(*list);
    return {};
  }
  const json::array* items = arrayOf(*list, "artifacts");
  if (!items || items->empty()) {
    std::fprintf(stderr, "no artifacts\n");
    return {};
  }
  std::vector<std::vector<std::string>> rows{{"ID", "NAME", "FILES", "SIZE", "UPDATED", "URL"}};
  for (const auto& a : *items) {
    rows.push_back({stringOf(a, "id"), stringOf(a, "name"), std::to_string(intOf(a, "file_count")),
                    formatBytes(static_cast<std::uint64_t>(intOf(a, "size_bytes"))),
                    shortTime(stringOf(a, "updated_at")), stringOf(a, "url")});
  }
  printTable(rows);
  return {};
}

Outcome listVersions(const Context& ctx, const std::string& id) {
  auto conn = connect(ctx);
  if (!conn) return std::unexpected(conn.error());
  auto list = callJSON(*conn->api, "GET", artifactPath(id) + "/versions");
  if (!list) return std::unexpected(list.error());
  if (ctx.Json) {
    printJSON(*list);
    return {};
  }
  const json::array* items = arrayOf(*list, "versions");
  std::vector<std::vector<std::string>> rows{{"VERSION", "CREATED", "FILES", "SIZE", ""}};
  // A missing list runs the loop zero times and leaves a table of headings only. The conditional
  // yields a temporary array, which the range-for keeps alive until the loop ends.
  for (const auto& v : items ? *items : json::array{}) {
    const auto* current = v.is_object() ? v.as_object().if_contains("current") : nullptr;
    rows.push_back({std::to_string(intOf(v, "version")), shortTime(stringOf(v, "created_at")),
                    std::to_string(intOf(v, "file_count")),
                    formatBytes(static_cast<std::uint64_t>(intOf(v, "size_bytes"))),
                    current && current->is_bool() && current->as_bool() ? "current" : ""});
  }
  printTable(rows);
  return {};
}

Outcome rollback(const Context& ctx, const std::string& id, std::optional<std::int64_t> version) {
  auto conn = connect(ctx);
  if (!conn) return std::unexpected(conn.error());
  // A version given by the user skips the search and goes to the service as it is.
  if (!version) {
    // The newest kept version older than the current one (a preview made
    // after the current version is not "back").
    auto list = callJSON(*conn->api, "GET", artifactPath(id) + "/versions");
    if (!list) return std::unexpected(list.error());
    // Stays 0 when no entry is marked current. No positive version is below 0, so the search then
    // ends in the "no earlier version" failure.
    std::int64_t current = 0;
    const json::array* items = arrayOf(*list, "versions");
    for (const auto& v : items ? *items : json::array{}) {
      const auto* c = v.is_object() ? v.as_object().if_contains("current") : nullptr;
      if (c && c->is_bool() && c->as_bool()) current = intOf(v, "version");
    }
    // Takes the highest number below the current one, whatever the order of the list: with 5, 4
    // (current), 2 and 1 it picks 2. Two passes are needed because the current version may be
    // listed after older ones.
    std::int64_t previous = 0;
    for (const auto& v : items ? *items : json::array{}) {
      const std::int64_t n = intOf(v, "version");
      if (n < current) previous = std::max(previous, n);
    }
    if (previous == 0) return std::unexpected(Failure{kExitRefused, "artifact " + id + " has no earlier version kept"});
    version = previous;
  }
  auto restored = callJSON(*conn->api, "POST", artifactPath(id) + "/versions/" + std::to_string(*version) + "/restore");
  if (!restored) return std::unexpected(restored.error());
  const json::value* artifact = restored->as_object().if_contains("artifact");
  const std::string url = artifact ? stringOf(*artifact, "url") : "";
  if (ctx.Json) {
    // A copy of the service's answer, so that the artifact's URL can be added at the top level. It
    // is an empty string when the answer names no artifact.
    json::object out = restored->as_object();
    out["url"] = url;
    printJSON(out);
    return {};
  }
  // Restoring yields a version number of its own, so the text names both, such as version 2
  // restored as version 6. A missing "deploy" prints 0.
  const json::value* d = restored->as_object().if_contains("deploy");
  std::printf("restored version %lld as version %lld\n%s\n", static_cast<long long>(*version),
              static_cast<long long>(d ? intOf(*d, "version") : 0), printable(url).c_str());
  return {};
}

// No confirmation is asked here: the request goes out as soon as the connection is set up, and the
// id is printed only once the service has accepted it.
Outcome deleteArtifact(const Context& ctx, const std::string& id) {
  auto conn = connect(ctx);
  if (!conn) return std::unexpected(conn.error());
  auto deleted = callJSON(*conn->api, "DELETE", artifactPath(id));
  if (!deleted) return std::unexpected(deleted.error());
  std::printf("deleted %s\n", printable(id).c_str());
  return {};
}

}  // namespace cli
