// TXT records looked up with c-ares, its sockets waited on by the caller's
// event loop: a lookup holds no thread while it waits for an answer.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace net {

struct TxtLookup {
  std::string name;
  // "ip[:port]" entries ("[v6]:port" for IPv6), asked in order; empty: the
  // system's resolvers (/etc/resolv.conf).
  std::vector<std::string> servers;
  // How long one server is given for one try; each is tried twice.
  std::chrono::milliseconds timeout{2000};
};

enum class TxtFailure {
  NoRecord,  // the name exists with no TXT record, or does not exist
  Failed,    // no answer (timeout, refused, unreachable servers, a broken answer)
};

struct TxtError {
  TxtFailure kind = TxtFailure::Failed;
  std::string message;  // c-ares's text
};

// The TXT records at `q.name`, each record's strings joined into one.
boost::asio::awaitable<std::expected<std::vector<std::string>, TxtError>> lookupTxt(TxtLookup q);

}  // namespace net
