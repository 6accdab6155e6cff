// The signed-in user as handlers see it, and how it travels with a request.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/json.h"
#include "platform/http/message.h"

namespace accounts {

struct User {
  std::int64_t ID = 0;
  std::string Username;
  bool IsAdmin = false;
};

// The user's JSON form: {"id":..,"username":..,"is_admin":..}.
void writePublicUser(foundation::JsonWriter& w, const User& u);

// Attaches the user to the request (done by requireAuth before the inner handler).
void attachUser(http::Request& req, User u);
// The user that requireAuth attached, or null for a request that did not pass through it.
const User* userFromCtx(const http::Request& req);

}  // namespace accounts
