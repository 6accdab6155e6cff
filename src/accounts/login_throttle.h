// Throttling of password guesses, kept in PostgreSQL so that every instance
// agrees. While the failed logins of one user name from one client address,
// or of one address for any names, within the window reach their limit,
// every attempt for it is refused before any password is verified; refused
// attempts are not counted, so the refusal ends when the window has passed
// the failure that reached the limit. A success forgets the name's failures
// from that address. Attempts verified at the same moment are all counted
// after the fact, so parallel guessing can pass the limit by its parallelism
// once per window.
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
  // Failures of the name from the address within the window.
  std::int64_t nameFailures = 0;
  // The account of that name and its stored hash, if there is one.
  std::optional<User> user;
  std::string passwordHash;
};

// One statement: prunes failures older than the window, judges the limits
// and reads the account.
boost::asio::awaitable<std::expected<LoginCheck, pg::Error>> checkLogin(pg::Pool& db, std::string_view username,
                                                                        std::string_view address);
boost::asio::awaitable<void> recordLoginFailure(pg::Pool& db, std::string_view username, std::string_view address);
// After a successful login: the name's failures from this address are forgotten.
boost::asio::awaitable<void> forgetLoginFailures(pg::Pool& db, std::string_view username, std::string_view address);

}  // namespace accounts
