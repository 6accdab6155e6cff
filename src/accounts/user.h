// The signed-in user as handlers see it (the sign-in wrappers of api.h hand it in).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/text/json.h"

namespace accounts {

struct User {
  std::int64_t ID = 0;
  std::string Username;
  bool IsAdmin = false;
};

// The user's JSON form: {"id":..,"username":..,"is_admin":..}.
void writePublicUser(text::JsonWriter& w, const User& u);

// An SQL condition on the signup_tokens row named `t`: the unused link makes
// no account. With FIRST_ADMIN_ONLY on, that is a link made before the first
// account (while there were no users, as the start-up banners' links are);
// off, none is.
std::string_view closedSignupLink(bool firstAdminOnly);

}  // namespace accounts
