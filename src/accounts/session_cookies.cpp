#include "accounts/session_cookies.h"

#include <algorithm>
#include <map>

#include "accounts/api.h"
#include "accounts/auth.h"
#include "platform/http/cookies.h"

namespace accounts {

SessionChoice chooseSession(std::span<const std::optional<std::int64_t>> owners) {
  SessionChoice c;
  if (owners.empty()) return c;
  if (owners.size() == 1) {
    if (owners[0]) c.signer = 0;
    return c;
  }
  const auto first = owners[0];
  const bool contested = std::any_of(owners.begin() + 1, owners.end(),
                                     [&first](const auto& o) { return o && o != first; });
  if (first && !contested) {
    c.signer = 0;
  } else {
    c.clearCookies = true;
  }
  return c;
}

std::vector<std::string> clearingCookies(std::string_view baseDomain) {
  std::vector<std::string> out;
  for (const std::string_view domain : {std::string_view{}, baseDomain}) {
    for (const char* path : {"/", "/api"}) {
      http::SetCookie c;
      c.name = std::string(kSessionCookie);
      c.path = path;
      c.domain = std::string(domain);
      c.maxAge = 0;
      out.push_back(http::formatSetCookie(c));
    }
  }
  return out;
}

void addClearingCookies(http::Response& res, std::string_view baseDomain) {
  for (const auto& c : clearingCookies(baseDomain)) res.headers.add("Set-Cookie", c);
}

namespace {

using foundation::ReplicaReads;

constexpr std::string_view kSessionQuery =
    "SELECT u.id, u.username, u.is_admin FROM sessions s JOIN users u ON u.id = s.user_id AND NOT u.disabled "
    "WHERE s.token = $1 AND s.expires_at > now()";

constexpr std::string_view kSessionsQuery =
    "SELECT s.token, u.id, u.username, u.is_admin FROM sessions s JOIN users u ON u.id = s.user_id AND NOT u.disabled "
    "WHERE s.token = ANY($1::text[]) AND s.expires_at > now()";

bool anyRow(const pg::Result& r) { return r.rows() > 0; }

User userOf(std::int64_t id, std::string_view name, bool admin) {
  User u;
  u.ID = id;
  u.Username = std::string(name);
  u.IsAdmin = admin;
  return u;
}

}  // namespace

awaitable<CookieSession> Api::sessionFromCookies(const Request& req) {
  CookieSession out;
  const std::vector<std::string> tokens = http::cookieValues(req, kSessionCookie);
  if (tokens.empty() || (tokens.size() == 1 && tokens[0].empty())) co_return out;

  // Any failure, an unreachable database included, means no user, and the
  // cookies are left alone: nothing was learnt about them. The lookup is short
  // and read-only, and runs on every guarded request: the lookups that wait
  // together on one event loop share a round trip.
  // On the replica when there is one; a session it does not know yet (a
  // login of a moment ago) is looked up on the primary.
  if (tokens.size() == 1) {
    std::vector<pg::Param> params;
    params.emplace_back(tokens[0]);
    const ReplicaReads::Found found = anyRow;
    auto r = co_await ctx_.Lookups.lookup(kSessionQuery, std::move(params), found, ReplicaReads::Batching::Pipelined);
    out.undecided = !r;
    if (r && r->rows() > 0) out.user = userOf(r->int64(0, 0), r->text(0, 1), r->boolean(0, 2));
    co_return out;
  }
  if (tokens.size() > kMaxSessionCookies) {
    out.clearCookies = true;
    co_return out;
  }

  std::vector<std::string> asked;
  for (const auto& t : tokens)
    if (!t.empty() && std::find(asked.begin(), asked.end(), t) == asked.end()) asked.push_back(t);
  std::map<std::string, User, std::less<>> live;
  if (!asked.empty()) {
    // Every cookie must be judged: the primary is asked as soon as the
    // replica misses one of them.
    std::vector<pg::Param> params;
    params.emplace_back(asked);
    const ReplicaReads::Found found = [n = asked.size()](const pg::Result& r) {
      return static_cast<std::size_t>(r.rows()) == n;
    };
    auto result = co_await ctx_.Lookups.lookup(kSessionsQuery, std::move(params), found, ReplicaReads::Batching::Alone);
    if (!result) {
      out.undecided = true;
      co_return out;
    }
    pg::Rows rows(std::move(*result));
    while (rows.next()) live.emplace(std::string(rows.text(0)), userOf(rows.int64(1), rows.text(2), rows.boolean(3)));
  }

  std::vector<std::optional<std::int64_t>> owners;
  owners.reserve(tokens.size());
  for (const auto& t : tokens) {
    const auto it = live.find(t);
    owners.push_back(it == live.end() ? std::nullopt : std::optional<std::int64_t>(it->second.ID));
  }
  const auto choice = chooseSession(owners);
  if (choice.signer) out.user = live.at(tokens[*choice.signer]);
  out.clearCookies = choice.clearCookies;
  co_return out;
}

}  // namespace accounts
