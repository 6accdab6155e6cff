// The address a request comes from, as the throttles of logins and of
// artifact passwords count it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/http/message.h"
#include "platform/net/ip_range.h"

namespace accounts {

// The connection's peer (`peer` is "address:port" or "[v6]:port"), or, when
// the peer is one of `trusted`, the right-most X-Forwarded-For address that
// is not itself trusted (the headers' lists taken in order, as one). An
// entry that is not an address stops the walk at the hop that passed it on;
// when every hop is trusted, the left-most one counts. The result is the
// address's canonical text (the peer text as given if it is no address).
std::string clientAddress(std::string_view peer, const std::vector<std::string_view>& forwardedFor,
                          const std::vector<net::IpRange>& trusted);
std::string clientAddress(const http::Request& req, const std::vector<net::IpRange>& trusted);

}  // namespace accounts
