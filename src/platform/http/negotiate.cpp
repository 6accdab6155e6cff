/*
 * Walks the comma-separated lists in the request fields and passes each non-empty element, with
 * its q-value, to a callback. One callback looks for an HTML type; the other fills an
 * AcceptedCodings, which chooseCoding then weighs against the variants the caller has. No state is
 * kept between calls.
 */
#include "platform/http/negotiate.h"

#include <charconv>

#include "platform/http/trim.h"

namespace http {

namespace {

// The q-value of one list element's parameters.
double qValue(std::string_view params) {
  while (!params.empty()) {
    const auto semi = params.find(';');
    const auto p = trimBlanks(params.substr(0, semi), kOws);
    if (p.size() > 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
      double q = 0;
      const auto v = p.substr(2);
      const auto r = std::from_chars(v.data(), v.data() + v.size(), q);
      // The number must fill the whole parameter, so "0.5x" yields 0, which refuses the element
      // instead of accepting it at full weight.
      if (r.ec != std::errc() || r.ptr != v.data() + v.size() || q < 0 || q > 1) return 0;
      return q;
    }
    if (semi == std::string_view::npos) break;
    params.remove_prefix(semi + 1);
  }
  return 1;
}

// Calls each(name, q) for the elements of every field `field` of `h`.
template <class F>
void forEachListed(const Headers& h, std::string_view field, F each) {
  for (const auto& [name, value] : h.fields()) {
    if (!iequals(name, field)) continue;
    std::string_view list = value;
    while (!list.empty()) {
      const auto comma = list.find(',');
      const auto item = trimBlanks(list.substr(0, comma), kOws);
      const auto semi = item.find(';');
      const auto element = trimBlanks(item.substr(0, semi), kOws);
      // Empty elements, as in "gzip,,br", are skipped; the views passed on point into the header's
      // value.
      if (!element.empty()) each(element, semi == std::string_view::npos ? 1.0 : qValue(item.substr(semi + 1)));
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
}

}  // namespace

bool acceptsHtml(const Headers& h) {
  bool html = false;
  forEachListed(h, "Accept", [&](std::string_view type, double q) {
    if (iequals(type, "text/html") && q > 0) html = true;
  });
  return html;
}

AcceptedCodings acceptedCodings(const Headers& h) {
  AcceptedCodings a;
  forEachListed(h, "Accept-Encoding", [&](std::string_view coding, double q) {
    if (iequals(coding, "br"))
      a.brotli = q;
    else if (iequals(coding, "gzip") || iequals(coding, "x-gzip"))
      a.gzip = q;
    else if (coding == "*")
      a.any = q;
  });
  return a;
}

Coding chooseCoding(const AcceptedCodings& accepted, bool haveBrotli, bool haveGzip) {
  // The -1 for an unnamed coding falls back to "*", itself -1 if absent, and so fails the "> 0"
  // tests below. With "gzip;q=0.5, *;q=0.8", brotli gets 0.8 and wins if available; otherwise gzip
  // is chosen at 0.5.
  double br = accepted.brotli < 0 ? accepted.any : accepted.brotli;
  double gz = accepted.gzip < 0 ? accepted.any : accepted.gzip;
  if (!haveBrotli) br = 0;
  if (!haveGzip) gz = 0;
  if (br > 0 && br >= gz) return Coding::Brotli;
  if (gz > 0) return Coding::Gzip;
  return Coding::Identity;
}

}  // namespace http
