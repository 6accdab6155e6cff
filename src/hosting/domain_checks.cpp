#include "hosting/domain_checks.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "hosting/domain_names.h"
#include "hosting/host.h"
#include "platform/net/txt_lookup.h"

namespace hosting {

namespace {

namespace asio = boost::asio;

// How many pending names one pass of an instance takes on.
constexpr int kClaimBatch = 20;

}  // namespace

asio::awaitable<std::optional<std::string>> verificationProblem(const foundation::Config& cfg, const Domain& d) {
  net::TxtLookup q;
  q.name = verificationRecordName(d.Name);
  q.servers = cfg.DnsServers;
  auto found = co_await net::lookupTxt(std::move(q));
  const std::string record = verificationRecordName(d.Name);
  if (!found) {
    if (found.error().kind == net::TxtFailure::NoRecord) co_return "no TXT record at " + record;
    co_return "DNS lookup of " + record + " failed: " + found.error().message;
  }
  if (std::find(found->begin(), found->end(), d.VerificationValue) != found->end()) co_return std::nullopt;
  co_return "the TXT record at " + record + " does not hold " + d.VerificationValue;
}

asio::awaitable<std::expected<std::optional<Domain>, pg::Error>> checkDomain(foundation::Context& ctx, Host& host,
                                                                             const Domain& d) {
  auto problem = co_await verificationProblem(ctx.Config, d);
  auto recorded = co_await recordCheck(*ctx.Pool, d, problem);
  if (recorded && *recorded && (*recorded)->Status == "active") host.domainChanged(d.Name);
  co_return recorded;
}

void DomainChecker::start(asio::any_io_executor ex) {
  if (!ctx_.Config.VerifyDomains) return;
  timer_.emplace(ex);
  asio::co_spawn(ex, run(), asio::detached);
}

void DomainChecker::stop() {
  stopping_ = true;
  if (timer_) timer_->cancel();
}

asio::awaitable<void> DomainChecker::run() {
  // Passes come a few times per interval, so that a name is looked at soon
  // after it is due; which names are due is the database's to say.
  const auto period = std::clamp<std::chrono::seconds>(ctx_.Config.DomainCheckInterval / 4, std::chrono::seconds(1),
                                                        std::chrono::seconds(15));
  while (!stopping_) {
    timer_->expires_after(period);
    co_await timer_->async_wait(asio::as_tuple(asio::use_awaitable));
    if (stopping_) break;
    auto due = co_await claimDueDomains(*ctx_.Pool, ctx_.Config.DomainCheckInterval, kClaimBatch);
    if (!due) continue;  // the database is away: tried again next pass
    for (const Domain& d : *due) {
      if (stopping_) break;
      (void)co_await checkDomain(ctx_, host_, d);
    }
  }
}

}  // namespace hosting
