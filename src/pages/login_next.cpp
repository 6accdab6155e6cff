/*
 * Tests the requested target against the accepted forms and returns it unchanged, or falls back to
 * "/".
 */
#include "pages/login_next.h"

#include "platform/http/local_path.h"

namespace pages {

std::string loginTarget(const std::optional<std::string>& next, std::string_view appURL) {
  if (!next) return "/";
  if (http::isLocalPath(*next)) return *next;
  if (next->size() > appURL.size() && next->starts_with(appURL)) {
    const std::string_view rest = std::string_view(*next).substr(appURL.size());
    // "/viewer" fails both comparisons, so it gives "/".
    if ((rest == "/view" || rest.starts_with("/view?")) && http::isLocalPath(rest)) return *next;
  }
  return "/";
}

}  // namespace pages
