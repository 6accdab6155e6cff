// The `_redirects` and `_headers` parsers and the rules' matching. Whatever
// the text, the rules kept are within the bounds and of the allowed forms,
// no refused header name survives, every skipped line is reported by its
// number, and a Location built from a match holds no control character or
// blank, whatever the request path.
// Input: a request path on the first line, the rules text after it (parsed
// as both files).
#include <cstdint>
#include <string>

#include "check.h"
#include "site_rules/site_rules.h"
#include "platform/http/message.h"

namespace {

bool allowedStatus(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308 || s == 200 || s == 404; }

// No control character; a header value may hold tabs.
bool controlFree(std::string_view s, bool tabs = false) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && !(tabs && c == '\t')) || u == 0x7f) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string path(fuzz::takeLine(in));
  std::size_t lines = 0;
  for (char c : in) lines += c == '\n';
  ++lines;

  const auto matchPath = site_rules::MatchPath::of(path);
  if (path.size() > site_rules::kMaxMatchedPath.bytes) FUZZ_CHECK(!matchPath);
  if (matchPath) {
    std::string joined;
    for (std::size_t i = 0; i < matchPath->size(); ++i) {
      FUZZ_CHECK(!matchPath->segment(i).empty() && matchPath->segment(i).find('/') == std::string_view::npos);
      joined.append(i == 0 ? "" : "/").append(matchPath->segment(i));
    }
    FUZZ_CHECK(matchPath->rest(0) == joined);
  }
  site_rules::SiteRules rules;
  site_rules::parseRedirects(in, rules);
  const std::size_t redirectWarnings = rules.warnings.size();
  site_rules::parseHeaders(in, rules);
  FUZZ_CHECK(rules.redirects.size() <= site_rules::kMaxRules);
  FUZZ_CHECK(redirectWarnings <= lines && rules.warnings.size() - redirectWarnings <= lines);
  for (std::size_t i = 0; i < rules.warnings.size(); ++i)
    FUZZ_CHECK(rules.warnings[i].starts_with(i < redirectWarnings ? "_redirects line " : "_headers line "));

  for (const auto& rule : rules.redirects) {
    FUZZ_CHECK(allowedStatus(rule.status));
    FUZZ_CHECK(controlFree(rule.to) && rule.to.find(' ') == std::string::npos);
    FUZZ_CHECK((rule.to.starts_with('/') && !rule.to.starts_with("//")) || rule.to.starts_with("http://") ||
               rule.to.starts_with("https://"));
    if (rule.status == 200 || rule.status == 404) FUZZ_CHECK(rule.to.starts_with('/'));
    if (matchPath && site_rules::matches(rule.from, *matchPath)) {
      const auto caps = site_rules::captures(rule.from, *matchPath);
      const std::string location = site_rules::substitute(rule.to, caps, /*encode=*/true);
      FUZZ_CHECK(controlFree(location) && location.find(' ') == std::string::npos);
    }
  }
  std::size_t headerCount = 0;
  for (const auto& block : rules.headers) {
    for (const auto& [name, value] : block.headers) {
      ++headerCount;
      FUZZ_CHECK(!name.empty() && controlFree(name) && controlFree(value, /*tabs=*/true));
      for (std::string_view refused : {"Set-Cookie", "Content-Length", "Content-Encoding", "Transfer-Encoding",
                                       "Content-Type"})
        FUZZ_CHECK(!http::iequals(name, refused));
    }
    if (matchPath) (void)site_rules::matches(block.path, *matchPath);
  }
  FUZZ_CHECK(headerCount <= site_rules::kMaxRules);
  return 0;
}
