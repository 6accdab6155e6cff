// Verifying custom domains: the TXT record "_quorvel.<name>" must hold the
// domain's value. Checked when the owner asks, and in the background by
// every instance, each pending name once per DOMAIN_CHECK_SECONDS.
#pragma once

#include <atomic>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "foundation/context.h"
#include "hosting/domain_records.h"

namespace hosting {

class Host;

// Why the DNS does not verify `d` (the text kept as its last_error);
// nothing when one of the TXT record's values is its verification value.
boost::asio::awaitable<std::optional<std::string>> verificationProblem(const foundation::Config& cfg, const Domain& d);

// Looks, records the outcome, and drops what this instance kept of the name
// when it became active. The row as it is afterwards (nothing: it went).
boost::asio::awaitable<std::expected<std::optional<Domain>, pg::Error>> checkDomain(foundation::Context& ctx,
                                                                                    Host& host, const Domain& d);

// The background checks of one instance.
class DomainChecker {
 public:
  DomainChecker(foundation::Context& ctx, Host& host) : ctx_(ctx), host_(host) {}
  // Runs the checks on `ex` until stop(), which must be called on `ex` too.
  void start(boost::asio::any_io_executor ex);
  void stop();

 private:
  boost::asio::awaitable<void> run();

  foundation::Context& ctx_;
  Host& host_;
  std::optional<boost::asio::steady_timer> timer_;
  bool stopping_ = false;
};

}  // namespace hosting
