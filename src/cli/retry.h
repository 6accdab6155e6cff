// Network failures are tried again after short waits: a front server that
// restarts an instance, a dropped connection. The waits are short, so that
// a service that is really gone is reported within two seconds.
#pragma once

#include <array>
#include <chrono>
#include <expected>
#include <span>
#include <string>
#include <thread>

namespace cli {

using namespace std::chrono_literals;

// The failure of one attempt: whether trying again could help.
struct NetError {
  std::string Message;
  bool Retryable = false;
};

inline constexpr std::array<std::chrono::milliseconds, 3> kBackoff{200ms, 500ms, 1000ms};

// Calls `attempt()` (returning std::expected<T, NetError>) until it succeeds,
// fails for good, or the waits are used up; before each wait calls
// `onRetry(error, wait)`. `sleep` waits (a parameter so tests need not).
template <class Attempt, class OnRetry, class Sleep>
auto withRetries(Attempt&& attempt, std::span<const std::chrono::milliseconds> waits, OnRetry&& onRetry, Sleep&& sleep)
    -> decltype(attempt()) {
  for (std::size_t i = 0;; ++i) {
    auto result = attempt();
    if (result || !result.error().Retryable || i == waits.size()) return result;
    onRetry(result.error(), waits[i]);
    sleep(waits[i]);
  }
}

}  // namespace cli
