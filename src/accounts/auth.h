// Passwords and the session cookie. The session lookup and the access
// wrappers are operations of accounts::Api (api.h, auth.cpp).
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace accounts {

inline constexpr std::string_view kSessionCookie = "quorvel_session";

// bcrypt's input limit: longer passwords cannot be hashed faithfully.
inline constexpr std::size_t kMaxPasswordBytes = 72;
// The shortest password signup and a password change accept.
inline constexpr std::size_t kMinPasswordBytes = 8;
inline constexpr int kBcryptCost = 10;

enum class HashError {
  TooLong,     // more than kMaxPasswordBytes bytes
  NulByte,     // crypt(3) would stop at the NUL and hash only the part before it
  NoSalt,      // no salt from the secure random source
  HashFailed,  // crypt(3) refused
};

// bcrypt "$2a$" at kBcryptCost with a fresh 16-byte salt, as its 60-character
// text. Burns tens of milliseconds of CPU: call it from a worker thread.
std::expected<std::string, HashError> hashPasswordBlocking(std::string_view password);
// True exactly when bcrypt verification of `password` against `hash`
// succeeds; a malformed hash is false. Same cost as hashing.
bool checkPasswordBlocking(std::string_view hash, std::string_view password);

// The same, run on the CPU worker pool so no I/O thread is held.
boost::asio::awaitable<std::expected<std::string, HashError>> hashPassword(std::string password);
boost::asio::awaitable<bool> checkPassword(std::string hash, std::string password);

// The Set-Cookie value of a new session: Secure exactly when `secure`.
std::string sessionCookie(std::string_view token, std::chrono::system_clock::time_point expires, bool secure);
// The Set-Cookie value that makes the browser drop the session cookie.
std::string clearingCookie();

}  // namespace accounts
