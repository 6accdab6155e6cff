// (Named *_test.cpp so the test glob picks it up.) Weak stand-ins for the few message.h members that the foundation code and
// these tests use, so the tests link while platform_http is incomplete. The
// real definitions, once linked, take precedence.
#include <strings.h>
#include <unistd.h>

#include "platform/http/message.h"

namespace http {

__attribute__((weak)) bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

__attribute__((weak)) std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

__attribute__((weak)) void Headers::set(std::string_view name, std::string_view value) {
  erase(name);
  add(name, value);
}

__attribute__((weak)) void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

__attribute__((weak)) void Headers::erase(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return iequals(f.first, name); });
}

__attribute__((weak)) UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace http
