/*
 * Decides whether a request may go on, given its method and what the browser says about its
 * origin, and writes the 403 when a caller refuses it. The request overload copies the headers
 * into a RequestOrigin and leaves the decision to the other overload. Origins are compared as
 * parsed triples rather than as text, so both sides must go through the same parser first.
 */
#include "accounts/cross_origin.h"

#include <optional>
#include <string>

#include "foundation/http_util.h"

namespace accounts {

namespace {

bool safeMethod(std::string_view m) { return m == "GET" || m == "HEAD" || m == "OPTIONS"; }

// An origin as a triple; host and scheme lower-cased, the port filled in
// from the scheme when the text gives none.
struct Origin {
  std::string scheme, host;
  int port = 0;
  bool operator==(const Origin&) const = default;
};

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Other schemes get 0, which still lets two origins of the same scheme without ports compare
// equal.
int defaultPort(std::string_view scheme) { return scheme == "https" ? 443 : scheme == "http" ? 80 : 0; }

// "host", "host:port", "[v6]" or "[v6]:port"; nothing when malformed.
std::optional<Origin> parseAuthority(std::string_view a, std::string_view scheme) {
  std::string_view host = a, port;
  if (a.starts_with('[')) {
    const auto close = a.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The brackets stay part of the host, on both sides of a comparison.
    host = a.substr(0, close + 1);
    const std::string_view rest = a.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else if (const auto colon = a.find(':'); colon != std::string_view::npos) {
    host = a.substr(0, colon);
    port = a.substr(colon + 1);
    if (port.find(':') != std::string_view::npos) return std::nullopt;
  }
  // Refuses a path, query, fragment or user part: "app.example/x" fails here on the slash.
  if (host.empty() || host.find_first_of("/?#@ ") != std::string_view::npos) return std::nullopt;
  Origin o;
  o.scheme = lowerAscii(scheme);
  o.host = lowerAscii(host);
  o.port = defaultPort(o.scheme);
  if (!port.empty()) {
    // At most five digits keep n at 99999 or less, so the sum cannot overflow before the range is
    // tested.
    if (port.size() > 5) return std::nullopt;
    int n = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    if (n > 65535) return std::nullopt;
    o.port = n;
  }
  return o;
}

// "scheme://authority" and nothing more.
std::optional<Origin> parseOrigin(std::string_view s) {
  const auto sep = s.find("://");
  // An Origin of "null" has no separator, ends here, and is refused by the caller.
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  return parseAuthority(s.substr(sep + 3), s.substr(0, sep));
}

}  // namespace

bool crossOriginAllowed(const RequestOrigin& r, std::string_view appOrigin) {
  if (safeMethod(r.method)) return true;
  // When this header has a value it decides alone: "same-site" and "cross-site" are refused
  // without a look at Origin.
  if (r.secFetchSite && !r.secFetchSite->empty()) return *r.secFetchSite == "same-origin" || *r.secFetchSite == "none";
  if (!r.origin || r.origin->empty()) return true;
  const auto origin = parseOrigin(*r.origin);
  const auto app = parseOrigin(appOrigin);
  // An application origin that does not parse also refuses, since there is nothing to compare
  // with.
  if (!origin || !app) return false;
  if (*origin == *app) return true;
  // The host the request was sent to, under the application's scheme.
  const auto own = parseAuthority(r.host, app->scheme);
  // A malformed Host leaves own empty and so refuses the request.
  return own && *origin == *own;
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
