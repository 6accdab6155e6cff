/*
 * Obtains a free TCP port by binding a socket to port 0 and asking the system which number it
 * assigned. The reservation takes over the bound descriptor along with the number, since closing
 * the socket would give the port up. No listen() is called here.
 */
#include "platform/http/port_reservation.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace http {

namespace {

// Lower-cases the first letter of the system's text, giving for example "listen tcp :0: bind:
// address already in use".
std::string failure(const char* op, int err) {
  std::string why = std::strerror(err);
  if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
  return std::string("listen tcp :0: ") + op + ": " + why;
}

// A socket bound to port 0 of `family`'s wildcard address, as the server binds: IPv6 taking IPv4 too.
std::expected<UniqueFd, int> bindAny(int family) {
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(errno);
  const int on = 1, off = 0;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return std::unexpected(errno);
  int r = 0;
  if (family == AF_INET6) {
    // Must come before bind, after which the option can no longer be changed.
    if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) return std::unexpected(errno);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    r = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    r = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (r != 0) return std::unexpected(errno);
  return fd;
}

}  // namespace

std::expected<PortReservation, std::string> PortReservation::reserve() {
  // IPv4 alone when the host has no IPv6, as the server falls back.
  auto fd = bindAny(AF_INET6);
  // Any IPv6 failure leads here, and if this fails too, only the IPv4 error is reported.
  if (!fd) fd = bindAny(AF_INET);
  if (!fd) return std::unexpected(failure("bind", fd.error()));
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return std::unexpected(failure("getsockname", errno));
  // The port's place depends on the family that was bound; it is in network byte order until ntohs
  // below.
  const in_port_t port = a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(a).sin6_port
                                                 : reinterpret_cast<sockaddr_in&>(a).sin_port;
  return PortReservation(std::move(*fd), ntohs(port));
}

}  // namespace http
