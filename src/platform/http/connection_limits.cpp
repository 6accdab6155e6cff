#include "platform/http/connection_limits.h"

#include <algorithm>

namespace http {

namespace {

// A dual-stack listener sees IPv4 clients as ::ffff:a.b.c.d; they count as
// the IPv4 address, as they do everywhere else.
boost::asio::ip::address plain(const boost::asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  return a;
}

}  // namespace

ConnectionLimits::Slot::~Slot() {
  if (limits_) limits_->release(client_);
}

std::optional<ConnectionLimits::Slot> ConnectionLimits::admit(const boost::asio::ip::address& client) {
  const auto key = plain(client);
  std::lock_guard lock(mu_);
  if (caps_.total != 0 && open_ >= caps_.total) return std::nullopt;
  if (caps_.perClient != 0) {
    auto& count = perClient_[key];
    // The exemption is looked up only at the cap: most clients never get there.
    if (count >= caps_.perClient && !(caps_.exemptClient && caps_.exemptClient(key.to_string()))) {
      return std::nullopt;
    }
    ++count;
  }
  ++open_;
  return Slot(shared_from_this(), key);
}

void ConnectionLimits::release(const boost::asio::ip::address& client) {
  std::lock_guard lock(mu_);
  --open_;
  if (caps_.perClient == 0) return;
  auto it = perClient_.find(client);
  if (it != perClient_.end() && --it->second == 0) perClient_.erase(it);
}

std::size_t ConnectionLimits::open() const {
  std::lock_guard lock(mu_);
  return open_;
}

std::size_t connectionCapForDescriptors(std::size_t descriptors, std::size_t reserved) {
  if (descriptors <= reserved + 2) return 1;
  return (descriptors - reserved) / 2;
}

std::size_t perClientCapFor(std::size_t total) {
  if (total == 0) return kConnectionsPerClient;
  return std::clamp<std::size_t>(total / 4, 1, kConnectionsPerClient);
}

}  // namespace http
