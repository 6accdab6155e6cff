// The names an artifact may be served at besides its own host, and the TXT
// record that shows its owner controls one. Pure: no I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hosting {

// The form a custom domain is stored and compared in: surrounding spaces
// and one final dot dropped, ASCII letters lower-cased.
std::string normalDomainName(std::string_view given);

// Why `name` (normalDomainName's form) cannot be a custom domain, as the
// text after "invalid domain: "; nothing when it can. A custom domain is a
// DNS name of at least two labels of letters, digits and hyphens (A-labels
// such as "xn--" included; no label starts or ends with a hyphen; labels up
// to 63, the whole up to 253 characters), not an IP address, and neither the
// base or artifact domain nor a name under either.
std::optional<std::string> domainNameProblem(std::string_view name, std::string_view baseDomain,
                                             std::string_view artifactDomain);

// Whether a request's host (lower-cased, without port) could be a custom
// domain at all: only such hosts are looked up among them.
bool couldBeCustomDomain(std::string_view host, std::string_view baseDomain, std::string_view artifactDomain);

// The TXT record that verifies `name`: its owner name, and the prefix of the
// value it must hold.
inline constexpr std::string_view kVerificationLabel = "_quorvel.";
inline constexpr std::string_view kVerificationPrefix = "quorvel-verify=";
std::string verificationRecordName(std::string_view name);

}  // namespace hosting
