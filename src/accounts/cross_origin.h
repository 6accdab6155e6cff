// Refusal of cross-origin browser writes to the application host.
//
// Artifacts are served from sibling hosts of the application host, which
// browsers count as the same site, so SameSite=Lax cookies do not stop a page
// on an artifact host from posting a form to the API with the visitor's
// session. Browsers say where a request comes from (Sec-Fetch-Site, or Origin
// in older ones); a state-changing request from another origin is refused.
// Requests that carry neither header (curl, scripts) are not from a browser
// page and pass.
#pragma once

#include <optional>
#include <string_view>

#include "platform/http/message.h"

namespace accounts {

struct RequestOrigin {
  std::string_view method;
  std::optional<std::string_view> secFetchSite;
  std::optional<std::string_view> origin;
  std::string_view host;  // the Host header as sent
};

// True when the request may proceed. `appOrigin` is the application's public
// origin (scheme://host[:port]). Without fetch metadata, the Origin must be
// that origin, or the request's own host under the application's scheme:
// scheme, host and port all equal (a missing port is the scheme's default,
// letters compared without case).
bool crossOriginAllowed(const RequestOrigin& r, std::string_view appOrigin);
bool crossOriginAllowed(const http::Request& req, std::string_view appOrigin);

// The refusal: JSON for API paths, the plain-text error elsewhere.
void refuseCrossOrigin(const http::Request& req, http::Response& res);

}  // namespace accounts
