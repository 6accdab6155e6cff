// A port picked by the system for a server that is to listen on it later.
//
// Asked for port 0, a service learns its port only once it listens, yet it
// may need it earlier (for the URLs it writes). A reservation binds a socket
// on all local addresses to a port of the system's choosing and keeps it
// bound, not listening, until dropped: connections to it are refused as if
// nothing were there, no other program is given the port, and the server's
// own socket may bind it beside this one (both set SO_REUSEADDR, which
// allows that while this one does not listen).
#pragma once

#include <expected>
#include <string>

#include "platform/http/message.h"

namespace http {

class PortReservation {
 public:
  // The error text is what the log shows after "http: ".
  static std::expected<PortReservation, std::string> reserve();

  unsigned short port() const { return port_; }

 private:
  PortReservation(UniqueFd fd, unsigned short port) : fd_(std::move(fd)), port_(port) {}

  UniqueFd fd_;
  unsigned short port_ = 0;
};

}  // namespace http
