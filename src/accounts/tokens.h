// API tokens: the secret's form and the Bearer credential of a request. The
// lookup and the token API are operations of accounts::Api (tokens.cpp,
// handlers_tokens.cpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/http/message.h"

namespace accounts {

inline constexpr std::string_view kTokenSecretPrefix = "qvt_";

// "qvt_" and 64 lower-case hexadecimal characters from the OS's secure source.
std::string newTokenSecret();
// Whether `s` has the form newTokenSecret makes; only such texts are looked up.
bool isTokenSecret(std::string_view s);

// The credential of the request's "Authorization: Bearer ..." header (the
// scheme in any letter case), or none when no Authorization field uses the
// Bearer scheme. Two Bearer fields give an empty credential, which no token
// matches.
std::optional<std::string_view> bearerCredential(const http::Request& req);

}  // namespace accounts
