// What every fuzz target uses: a check that stops the run with a message
// (libFuzzer then keeps the input), and a runner for coroutines.
#pragma once

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace fuzz {

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  std::abort();
}

// The text up to the next line feed (or all of it), taken off `rest`. The
// targets read their inputs as lines so that seeds and findings stay legible.
inline std::string_view takeLine(std::string_view& rest) {
  std::size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  return line;
}

// A decimal number from the start of `s` (digits only, saturating), or `fallback`.
inline long long number(std::string_view s, long long fallback = 0) {
  if (s.empty() || s.front() < '0' || s.front() > '9') return fallback;
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    v = v > (LLONG_MAX - 9) / 10 ? LLONG_MAX : v * 10 + (c - '0');
  }
  return v;
}

// Runs one coroutine on `io` to its end; an escaped exception is a finding.
template <class T>
T runAwaitable(boost::asio::io_context& io, boost::asio::awaitable<T> a) {
  std::exception_ptr error;
  T out{};
  bool done = false;
  boost::asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
    error = e;
    out = std::move(v);
    done = true;
  });
  io.restart();
  while (!done && io.run_one() > 0) {
  }
  if (!done) fail("coroutine did not finish", __FILE__, __LINE__);
  if (error) std::rethrow_exception(error);
  return out;
}

}  // namespace fuzz

#define FUZZ_CHECK(cond) \
  do {                   \
    if (!(cond)) ::fuzz::fail(#cond, __FILE__, __LINE__); \
  } while (0)
