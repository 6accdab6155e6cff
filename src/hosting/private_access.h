// Who may see a non-public artifact on its hosts. Every host of an artifact
// (its own, its versions', its aliases', custom domains) asks decideAccess
// as soon as the row is known and before anything else is looked at, so
// that no answer about a file (its presence, a listing, a 404 page, a
// redirect rule) reaches a visitor who may not view it.
//
// A visitor gets in with a view cookie made for this very host (by the
// sign-in round trip: the application's /view hands the signed-in user a
// single-use code for the host, which the host's /.quorvel/view trades for
// the cookie; or by a share link opened at /.quorvel/share), with a Bearer
// token of a user who may view, or with the artifact's password when it
// has one. Both paths are the host's own only while it is not public.
#pragma once

#include <cstdint>
#include <string_view>

#include "foundation/context.h"
#include "hosting/site.h"
#include "hosting/view_grants.h"
#include "platform/http/message.h"

namespace hosting {

inline constexpr std::string_view kViewCookie = "quorvel_view";
inline constexpr std::string_view kViewCodePath = "/.quorvel/view";
inline constexpr std::string_view kShareLinkPath = "/.quorvel/share";

// Whether user `userID` may view the artifact of `row` (which is not public).
bool mayView(const HostRow& row, std::int64_t userID);

enum class Admission {
  Public,    // anyone may: nothing was decided
  Admitted,  // a view cookie or a token let the visitor in: no password is asked
  Password,  // the visitor offers the artifact's password: it decides
  Answered,  // refused, or a path of the round trip: the answer is written
};

http::asio::awaitable<Admission> decideAccess(foundation::Context& s, ViewGrantCache& grants, http::Request& req,
                                              http::Response& res, const HostRow& row);

}  // namespace hosting
