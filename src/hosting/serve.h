// The artifact hosts: every artifact is published at "<id>." + the artifact
// domain (the base domain unless configured apart). The host dispatcher asks
// hostRole what a request's host is for; on an artifact host,
// Host::serveArtifact (host.h) answers, whatever the method and path.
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

enum class HostRole {
  Application,  // the route table
  Artifact,     // an artifact's host
  Nothing,      // a name reserved for artifacts that names none: 404
};

struct HostMatch {
  HostRole role = HostRole::Application;
  std::string label;  // the artifact host's label
};

// What `host` (lower-cased, without port) is for. With the artifact domain
// equal to the base domain, artifactSubdomain alone decides. With a separate
// artifact domain, its one-label names are the artifact hosts; the domain
// itself and every other name under it serve nothing, and neither do the
// base domain's one-label names (other than "www"), so a page can no longer
// be published on a sibling of the application.
HostMatch hostRole(std::string_view host, std::string_view baseDomain, std::string_view artifactDomain);

// Whole-string match of a canonical artifact id: 8-4-4-4-12 lower-case
// hexadecimal digits joined by hyphens.
bool isArtifactId(std::string_view s);
// The artifact id an artifact host's label names: "<id>", "<id>--v<n>"
// (a kept version) or "<alias>--<id>"; nothing for any other label.
std::optional<std::string> artifactOfLabel(std::string_view label);

}  // namespace hosting
