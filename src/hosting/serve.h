// The artifact hosts: every artifact is published at "<id>." + the base
// domain. The host dispatcher asks artifactSubdomain whether a request's host
// names one; if so, Server::serveArtifact answers it, whatever its method and
// path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hosting {

// The Host header's value without its port, lower-cased. "name:port",
// "name:" and "[v6]:port" give the name or the address without brackets;
// anything that does not split that way ("name", "[::1]", "::1") is kept
// whole.
std::string hostNoPort(std::string_view host);

// The label of an artifact host: the host is exactly one non-empty label
// (other than "www") in front of "." + base. Hosts are compared byte for
// byte, so `host` is expected lower-cased (hostNoPort) like the base domain.
std::optional<std::string> artifactSubdomain(std::string_view host, std::string_view base);

// Whole-string match of a canonical artifact id: 8-4-4-4-12 lower-case
// hexadecimal digits joined by hyphens.
bool isArtifactId(std::string_view s);

}  // namespace hosting
