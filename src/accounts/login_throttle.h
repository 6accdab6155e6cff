// Throttling of password guesses, kept in PostgreSQL so that every instance
// agrees. While the failed logins of one user name from one client address,
// or of one address for any names, within the window reach their limit,
// every attempt for it is refused before any password is verified; refused
// attempts are not counted, so the refusal ends when the window has passed
// the failure that reached the limit. A success forgets the name's failures
// from that address.
//
// An attempt is counted before its password is verified: its row is
// committed first and the limits are then judged on the rows every other
// attempt has committed, so attempts in flight at once count against the
// limit too and no more than it are ever verified in a window, whatever
// their parallelism. The row stays as the failure if the password is wrong;
// a refusal takes it back, a success forgets it with the rest.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "accounts/user.h"
#include "platform/pg/pg.h"

namespace accounts {

inline constexpr std::int64_t kLoginFailuresPerName = 10;
inline constexpr std::int64_t kLoginFailuresPerAddress = 100;
inline constexpr std::chrono::seconds kLoginWindow{15 * 60};

// bcrypt at the service's cost, of a password nobody knows: a login for a
// name without an account verifies against it, so it takes as long as a
// wrong password and the names of accounts cannot be told apart by timing.
inline constexpr std::string_view kDummyPasswordHash = "$2a$10$PUS/oLz.TGFAk9Yb2o6Q5u5zCcoQiIwDI4/JzAypUpdTB4VXyxNWK";

// The name failures are counted under: the user name up to a NUL (where the
// database's text ends) and at most 64 bytes, cut at a character boundary.
// Longer names name no account, and need not be stored whole.
std::string throttleName(std::string_view username);

struct LoginCheck {
  // Seconds until an attempt may be made again; set when refused.
  std::optional<std::int64_t> retryAfter;
  // The account of that name and its stored hash, if there is one.
  std::optional<User> user;
  std::string passwordHash;
};

// Counts the attempt as a failure (pruning failures older than the window),
// then judges the limits on the rows of the others and reads the account;
// a refused attempt is not counted. Unless it is refused, the attempt stays
// counted as a failure until forgetLoginFailures.
boost::asio::awaitable<std::expected<LoginCheck, pg::Error>> checkLogin(pg::Pool& db, std::string_view username,
                                                                        std::string_view address);
// After a successful login: the name's failures from this address, this
// attempt's among them, are forgotten.
boost::asio::awaitable<void> forgetLoginFailures(pg::Pool& db, std::string_view username, std::string_view address);

}  // namespace accounts
