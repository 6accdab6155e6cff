#include "accounts/user.h"

namespace accounts {

void writePublicUser(foundation::JsonWriter& w, const User& u) {
  w.beginObject();
  w.key("id").integer(u.ID);
  w.key("username").string(u.Username);
  w.key("is_admin").boolean(u.IsAdmin);
  w.endObject();
}

}  // namespace accounts
