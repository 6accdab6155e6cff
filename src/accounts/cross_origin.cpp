#include "accounts/cross_origin.h"

#include "foundation/http_util.h"

namespace accounts {

namespace {

bool safeMethod(std::string_view m) { return m == "GET" || m == "HEAD" || m == "OPTIONS"; }

// Origin equals scheme "://" host, letters compared without case.
bool originIs(std::string_view origin, std::string_view scheme, std::string_view host) {
  if (origin.size() != scheme.size() + 3 + host.size()) return false;
  return http::iequals(origin.substr(0, scheme.size()), scheme) && origin.substr(scheme.size(), 3) == "://" &&
         http::iequals(origin.substr(scheme.size() + 3), host);
}

}  // namespace

bool crossOriginAllowed(const RequestOrigin& r, std::string_view appOrigin) {
  if (safeMethod(r.method)) return true;
  if (r.secFetchSite && !r.secFetchSite->empty()) return *r.secFetchSite == "same-origin" || *r.secFetchSite == "none";
  if (!r.origin || r.origin->empty()) return true;
  const std::string_view o = *r.origin;
  if (http::iequals(o, appOrigin)) return true;
  return !r.host.empty() && (originIs(o, "http", r.host) || originIs(o, "https", r.host));
}

bool crossOriginAllowed(const http::Request& req, std::string_view appOrigin) {
  RequestOrigin r;
  r.method = req.method;
  r.secFetchSite = req.headers.get("Sec-Fetch-Site");
  r.origin = req.headers.get("Origin");
  r.host = req.host();
  return crossOriginAllowed(r, appOrigin);
}

void refuseCrossOrigin(const http::Request& req, http::Response& res) {
  // Unescaped, as the router matches it.
  if (req.decodedPath().starts_with("/api")) {
    foundation::writeErr(res, 403, "cross-origin request refused");
  } else {
    foundation::writePlainError(res, 403, "cross-origin request refused");
  }
}

}  // namespace accounts
