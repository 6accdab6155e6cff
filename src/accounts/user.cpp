#include "accounts/user.h"

#include <any>

namespace accounts {

namespace {
// The request's locals hold this type only when requireAuth put a user there,
// so no other component's value can be mistaken for the user.
struct AttachedUser {
  User user;
};
}  // namespace

void writePublicUser(foundation::JsonWriter& w, const User& u) {
  w.beginObject();
  w.key("id").integer(u.ID);
  w.key("username").string(u.Username);
  w.key("is_admin").boolean(u.IsAdmin);
  w.endObject();
}

void attachUser(http::Request& req, User u) { req.locals = AttachedUser{std::move(u)}; }

const User* userFromCtx(const http::Request& req) {
  const auto* a = std::any_cast<AttachedUser>(&req.locals);
  return a ? &a->user : nullptr;
}

}  // namespace accounts
