/*
 * Checks which address a request is counted under, given its peer, its X-Forwarded-For values and
 * the trusted proxy ranges. One test passes these three in directly as a table. The other builds a
 * request, so that reading the header fields is covered too.
 */
#include "accounts/client_address.h"

#include <gtest/gtest.h>

namespace {

TEST(ClientAddress, PeerOrForwardedFor) {
  const auto trusted = net::parseIpRanges("127.0.0.1, 10.0.0.0/8, fd00::/8").value();
  struct Case {
    const char* name;
    std::string peer;
    std::vector<std::string_view> xff;
    std::string want;
  };
  const Case cases[] = {
      {"untrusted peer: its header is ignored", "192.0.2.7:5000", {"203.0.113.9"}, "192.0.2.7"},
      {"untrusted IPv6 peer", "[2001:db8::1]:443", {"203.0.113.9"}, "2001:db8::1"},
      {"trusted peer without a header", "127.0.0.1:5000", {}, "127.0.0.1"},
      {"trusted peer, one client", "127.0.0.1:5000", {"203.0.113.9"}, "203.0.113.9"},
      {"right-most untrusted entry wins over what the client wrote",
       "127.0.0.1:5000", {"6.6.6.6, 203.0.113.9, 10.1.2.3"}, "203.0.113.9"},
      {"several headers form one list", "127.0.0.1:5000", {"6.6.6.6, 203.0.113.9", "10.1.2.3"}, "203.0.113.9"},
      {"every hop trusted: the farthest", "127.0.0.1:5000", {"10.0.0.9, 10.0.0.8"}, "10.0.0.9"},
      {"IPv6 hops", "[fd00::1]:80", {"2001:db8::5, fd12::3"}, "2001:db8::5"},
      {"entries with ports and brackets", "127.0.0.1:1", {"[2001:db8::5]:1234, 203.0.113.9:80"}, "203.0.113.9"},
      {"bracketed IPv6 with a port", "127.0.0.1:1", {"[2001:DB8::5]:1234"}, "2001:db8::5"},
      {"garbage stops at the hop that passed it", "127.0.0.1:5000", {"203.0.113.9, unknown, 10.1.2.3"}, "10.1.2.3"},
      {"garbage right at the peer", "127.0.0.1:5000", {"not an address"}, "127.0.0.1"},
      {"blank entries are skipped", "127.0.0.1:5000", {" , 203.0.113.9 ,, "}, "203.0.113.9"},
      {"mapped IPv4 peer is the IPv4 address", "[::ffff:127.0.0.1]:9", {"203.0.113.9"}, "203.0.113.9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(accounts::clientAddress(c.peer, c.xff, trusted), c.want);
  }
  // With no trusted proxies the header is never read.
  EXPECT_EQ(accounts::clientAddress("127.0.0.1:5000", {"203.0.113.9"}, {}), "127.0.0.1");
}

TEST(ClientAddress, FromTheRequest) {
  http::Request req;
  req.remoteAddress = "127.0.0.1:4000";
  // Two fields whose names differ in case must be joined in the order they came: reading just the
  // first would give 6.6.6.6.
  req.headers.add("X-Forwarded-For", "6.6.6.6");
  req.headers.add("x-forwarded-for", "203.0.113.9");
  const auto trusted = net::parseIpRanges("127.0.0.1").value();
  EXPECT_EQ(accounts::clientAddress(req, trusted), "203.0.113.9");
  EXPECT_EQ(accounts::clientAddress(req, {}), "127.0.0.1");
}

}  // namespace
