// TRUSTED_PROXIES and the X-Forwarded-For walk that picks the client address
// for login throttling. The client is the peer unless the peer is trusted;
// what comes out is an address's canonical text (or the peer as given), and
// an untrusted answer is never passed over for a trusted one.
// Input lines: the TRUSTED_PROXIES value, the peer ("address:port"), then one
// X-Forwarded-For header per line.
#include <cstdint>
#include <string>
#include <vector>

#include "accounts/client_address.h"
#include "check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string_view list = fuzz::takeLine(in);
  const std::string_view peer = fuzz::takeLine(in);
  std::vector<std::string_view> headers;
  while (!in.empty()) headers.push_back(fuzz::takeLine(in));

  auto trusted = net::parseIpRanges(list);
  if (!trusted) {
    FUZZ_CHECK(!trusted.error().empty());
    FUZZ_CHECK(list.find(trusted.error()) != std::string_view::npos);
    return 0;
  }
  for (const auto& r : *trusted) FUZZ_CHECK(r.contains(r.base));

  const std::string client = accounts::clientAddress(peer, headers, *trusted);
  const std::string direct = accounts::clientAddress(peer, headers, {});
  auto parsed = net::parseIpAddress(client);
  if (!parsed) {
    // Only a peer that is no address comes out as it is.
    FUZZ_CHECK(client == peer && direct == client);
    return 0;
  }
  FUZZ_CHECK(parsed->text() == client);
  const bool peerTrusted = net::inRanges(*trusted, *net::parseIpAddress(direct));
  if (!peerTrusted) FUZZ_CHECK(client == direct);
  return 0;
}
