#include "accounts/user.h"

namespace accounts {

void writePublicUser(text::JsonWriter& w, const User& u) {
  w.beginObject();
  w.key("id").integer(u.ID);
  w.key("username").string(u.Username);
  w.key("is_admin").boolean(u.IsAdmin);
  w.endObject();
}

std::string_view closedSignupLink(bool firstAdminOnly) {
  // Accounts are never deleted, so the oldest one is the first made.
  if (!firstAdminOnly) return "false";
  return "COALESCE(t.created_at <= (SELECT min(created_at) FROM users), false)";
}

}  // namespace accounts
