// How many connections the server serves at once, in all and per client
// address. A connection over either cap is answered 503 and closed at once,
// so that a flood cannot use up the process's file descriptors.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>

namespace http {

struct ConnectionCaps {
  std::size_t total = 0;      // 0: no cap
  std::size_t perClient = 0;  // 0: no cap
  // Addresses that the per-client cap does not apply to (front servers,
  // through which every client arrives); given the address as text.
  std::function<bool(const std::string&)> exemptClient;
};

class ConnectionLimits : public std::enable_shared_from_this<ConnectionLimits> {
 public:
  // Held for as long as the connection is open; gives its place back when destroyed.
  class Slot {
   public:
    Slot(std::shared_ptr<ConnectionLimits> limits, boost::asio::ip::address client)
        : limits_(std::move(limits)), client_(client) {}
    Slot(Slot&&) = default;
    Slot& operator=(Slot&&) = default;
    ~Slot();

   private:
    std::shared_ptr<ConnectionLimits> limits_;
    boost::asio::ip::address client_;
  };

  explicit ConnectionLimits(ConnectionCaps caps) : caps_(std::move(caps)) {}

  // A place for one more connection from `client`, or nothing when it is over a cap.
  std::optional<Slot> admit(const boost::asio::ip::address& client);

  std::size_t open() const;

 private:
  void release(const boost::asio::ip::address& client);

  const ConnectionCaps caps_;
  mutable std::mutex mu_;  // guards what follows
  std::size_t open_ = 0;
  std::unordered_map<boost::asio::ip::address, std::size_t> perClient_;
};

// The connections to allow with `descriptors` open files at most, when
// `reserved` of them are kept for everything else (database connections,
// listeners, event loops, the log): each connection may hold one file open
// besides its socket (a download, a staged upload), so it counts twice.
// At least 1.
std::size_t connectionCapForDescriptors(std::size_t descriptors, std::size_t reserved);

// One client may hold this many connections, and never more than a quarter
// of the total, so that a few addresses cannot take every place.
inline constexpr std::size_t kConnectionsPerClient = 256;
std::size_t perClientCapFor(std::size_t total);

}  // namespace http
