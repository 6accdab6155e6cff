// The signed-in user as handlers see it (the sign-in wrappers of api.h hand it in).
#pragma once

#include <cstdint>
#include <string>

#include "platform/text/json.h"

namespace accounts {

struct User {
  std::int64_t ID = 0;
  std::string Username;
  bool IsAdmin = false;
};

// The user's JSON form: {"id":..,"username":..,"is_admin":..}.
void writePublicUser(foundation::JsonWriter& w, const User& u);

}  // namespace accounts
