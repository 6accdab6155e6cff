/*
 * Tests a proposed alias name against a fixed sequence of rules and returns the text of the first
 * one broken.
 */
#include "store/alias_name.h"

namespace store {

namespace {

bool letterOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

std::optional<std::string> aliasNameFault(std::string_view name) {
  if (name.empty()) return "the name is empty";
  if (name.size() > kMaxAliasChars) return "longer than " + std::to_string(kMaxAliasChars) + " characters";
  for (char c : name)
    if (!letterOrDigit(c) && c != '-') return "only a-z, 0-9 and - may be used";
  // front() and back() rely on the empty name having been turned away above.
  if (!letterOrDigit(name.front()) || !letterOrDigit(name.back()))
    return "must start and end with a letter or digit";
  if (name.find("--") != std::string_view::npos) return "must not contain --";
  // "v12" is refused; "v2a" passes, and the size test lets a lone "v" through.
  if (name.size() > 1 && name.front() == 'v' && name.substr(1).find_first_not_of("0123456789") == std::string_view::npos)
    return "v followed by digits names a version";
  return std::nullopt;
}

}  // namespace store
