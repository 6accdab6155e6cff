/*
 * Normalizes and judges domain names by plain string work. normalDomainName has to run first,
 * because the checks accept lower-case letters only and compare with the service's own domains
 * byte by byte.
 */
#include "hosting/domain_names.h"

#include <algorithm>

#include "platform/net/ip_range.h"

namespace hosting {

namespace {

bool isLetterOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool under(std::string_view name, std::string_view domain) {
  // The dot test keeps the match on a label boundary: under "example.org", "docs.example.org" has
  // its dot at 16 - 11 - 1 = 4 and matches, while "badexample.org" has a "d" at 2 and does not.
  return name == domain || (name.size() > domain.size() && name.ends_with(domain) &&
                            name[name.size() - domain.size() - 1] == '.');
}

}  // namespace

std::string normalDomainName(std::string_view given) {
  while (!given.empty() && (given.front() == ' ' || given.front() == '\t')) given.remove_prefix(1);
  while (!given.empty() && (given.back() == ' ' || given.back() == '\t')) given.remove_suffix(1);
  // One dot goes, after the spaces, so "Example.org. " ends as "example.org". A second dot, or a
  // lone ".", stays and is later refused as an empty label.
  if (given.size() > 1 && given.back() == '.') given.remove_suffix(1);
  std::string out(given);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<std::string> domainNameProblem(std::string_view name, std::string_view baseDomain,
                                             std::string_view artifactDomain) {
  if (name.empty()) return "the name is empty";
  if (net::parseIpAddress(name) || (name.front() == '[' && name.back() == ']')) return "an IP address is not a domain";
  if (name.size() > 253) return "the name is longer than 253 characters";
  std::size_t labels = 0;
  std::string_view last;
  // The bound includes name.size() so that a trailing dot yields one more, empty label and is
  // refused. Without one, start ends at size + 1 and the loop stops.
  for (std::size_t start = 0; start <= name.size();) {
    const std::size_t dot = std::min(name.find('.', start), name.size());
    const std::string_view label = name.substr(start, dot - start);
    if (label.empty()) return "a label is empty";
    if (label.size() > 63) return "a label is longer than 63 characters";
    for (char c : label)
      if (!isLetterOrDigit(c) && c != '-') return "only letters, digits, hyphens and dots are allowed";
    if (label.front() == '-' || label.back() == '-') return "a label starts or ends with a hyphen";
    ++labels;
    last = label;
    start = dot + 1;
  }
  if (labels < 2) return "at least two labels are needed (e.g. docs.example.org)";
  if (last.find_first_not_of("0123456789") == std::string_view::npos) return "the last label is a number";
  if (under(name, baseDomain) || under(name, artifactDomain)) return "the service's own domain cannot be used";
  return std::nullopt;
}

bool couldBeCustomDomain(std::string_view host, std::string_view baseDomain, std::string_view artifactDomain) {
  return !domainNameProblem(host, baseDomain, artifactDomain);
}

std::string verificationRecordName(std::string_view name) { return std::string(kVerificationLabel) + std::string(name); }

}  // namespace hosting
