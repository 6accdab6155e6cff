// Which artifact a custom domain's requests are for.
#include <string>
#include <vector>

#include "hosting/host.h"

namespace hosting {

namespace {

constexpr std::string_view kActiveDomainSQL =
    "SELECT artifact_id::text FROM artifact_domains WHERE name = $1 AND status = 'active'";

}  // namespace

http::asio::awaitable<std::optional<std::string>> Host::activeDomain(const std::string& host) {
  auto known = domains_.find(host);
  if (known.known) co_return known.artifactID;
  auto found = co_await ctx_.Pool->runPipelined(kActiveDomainSQL, pg::paramList(host));
  // A failed query serves no domain for this request but is not cached, so the next request asks
  // again.
  if (!found) co_return std::nullopt;
  std::optional<std::string> id;
  if (found->rows() > 0) id = std::string(found->text(0, 0));
  // An empty id is cached as well. The ticket dates from before the query, so a change announced
  // meanwhile makes put refuse the answer.
  domains_.put(host, id, known.ticket);
  co_return id;
}

}  // namespace hosting
