// The administrators' detailed view of the signup links: who used each one
// and when, and when the open ones expire. (The links list keeps its rows.)
#include "accounts/api.h"
#include "foundation/database_answers.h"
#include "foundation/http_util.h"

namespace accounts {

using foundation::writeDatabaseError;
using foundation::writeJSON;
using text::JsonWriter;

awaitable<void> Api::apiAdminLinkDetails(Request&, Response& res, const User&) {
  auto rows = co_await ctx_.Pool->query(
      "SELECT t.token, t.is_admin, t.created_at, t.expires_at, COALESCE(t.expires_at <= now(), false), t.used_at, "
      "u.id, u.username FROM signup_tokens t LEFT JOIN users u ON u.id = t.used_by ORDER BY t.created_at DESC");
  if (!rows) {
    writeDatabaseError(res);
    co_return;
  }
  JsonWriter w;
  w.beginObject().key("links").beginArray();
  while (rows->next()) {
    w.beginObject();
    w.key("token").string(rows->text(0));
    w.key("is_admin").boolean(rows->boolean(1));
    w.key("created_at").time(rows->time(2));
    w.key("expires_at").optTime(rows->optTime(3));
    w.key("expired").boolean(rows->boolean(4));
    w.key("used_at").optTime(rows->optTime(5));
    w.key("used_by");
    if (rows->isNull(6)) {
      w.null();
    } else {
      w.beginObject().key("id").integer(rows->int64(6)).key("username").string(rows->text(7)).endObject();
    }
    w.endObject();
  }
  w.endArray().endObject();
  writeJSON(res, 200, w);
}

}  // namespace accounts
