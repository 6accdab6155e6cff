/*
 * Implements the field lookups, decoding and descriptor ownership behind requests and responses.
 * Header names match without regard to ASCII case, while path and query parameter names must match
 * exactly. Path and query text is decoded on demand, leaving the stored strings as they were.
 * Returned views point into the request or its header list and last only as long as those strings.
 */
#include "platform/http/message.h"

#include <unistd.h>

#include <algorithm>

namespace http {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes `s`; with `plusIsSpace` a "+" becomes a blank (query form).
// Returns nothing when an escape is malformed.
std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must be present: for "%4" at the end, i + 2 equals the size and the escape
      // counts as malformed.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// The view refers to the stored value, so a later set, add or erase can leave it dangling.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (iequals(k, name)) return std::string_view(v);
  return std::nullopt;
}

void Headers::set(std::string_view name, std::string_view value) {
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](const auto& f) { return iequals(f.first, name); });
  if (it == fields_.end()) {
    add(name, value);
    return;
  }
  // The first match is overwritten in place and keeps its position; later duplicates are then
  // removed.
  it->second.assign(value);
  fields_.erase(std::remove_if(it + 1, fields_.end(), [&](const auto& f) { return iequals(f.first, name); }),
                fields_.end());
}

void Headers::add(std::string_view name, std::string_view value) {
  // One allocation for the fields of a typical message, not one per doubling.
  if (fields_.capacity() == 0) fields_.reserve(kTypicalFields);
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::erase(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const auto& f) { return iequals(f.first, name); }),
                fields_.end());
}

std::string_view Request::param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return {};
}

std::string Request::decodedPath() const {
  // A malformed escape such as "%zz" does not fail the call: the whole path comes back undecoded.
  if (auto d = unescape(path, false)) return *std::move(d);
  return path;
}

std::optional<std::string> Request::queryParam(std::string_view name) const {
  // Pairs with a malformed escape or a ";" in the key are skipped, the rest still count.
  std::string_view q = query;
  while (!q.empty()) {
    std::size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    auto key = unescape(pair.substr(0, eq), true);
    // Keys are compared after decoding, so "a%62=1" answers to "ab".
    if (!key || *key != name) continue;
    auto value = unescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
    // A bad value does not end the search: "a=%zz&a=1" gives "1".
    if (!value) continue;
    return value;
  }
  return std::nullopt;
}

std::string_view Request::host() const {
  // A target in absolute form ("http://name:port/path") names the host
  // itself, and a Host header beside it is ignored.
  std::string_view t = target;
  // A target starting with "/" is skipped, so a "://" inside its query is not taken for a scheme.
  if (!t.empty() && t.front() != '/') {
    if (auto p = t.find("://"); p != std::string_view::npos && p > 0) {
      std::string_view authority = t.substr(p + 3);
      authority = authority.substr(0, authority.find_first_of("/?#"));
      // Drops user information: "u@h:80" becomes "h:80", port kept.
      if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
      return authority;
    }
  }
  return headers.get("Host").value_or(std::string_view{});
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // release empties o first, so its destructor will not close the descriptor that moves here.
  if (this != &o) reset(o.release());
  return *this;
}

UniqueFd::~UniqueFd() { reset(); }

// Takes ownership of fd after closing the old descriptor; passing the one already held would close
// it yet keep its number.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace http
