// normalDomainName and domainNameProblem, which decide from a Host header or
// an owner's request whether a name may be looked up or taken as a custom
// domain. An accepted name is a name DNS can hold: letters, digits and
// hyphens in labels of 1-63, at most 253 in all, at least two labels, never
// the service's own domains; and normalizing an accepted name changes nothing.
// Input: the base domain on the first line, the artifact domain on the
// second, the name after them.
#include <cstdint>
#include <string>

#include "check.h"
#include "hosting/domain_names.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string base(fuzz::takeLine(in));
  std::string artifacts(fuzz::takeLine(in));
  if (base.empty()) base = "quorvel.test";
  if (artifacts.empty()) artifacts = base;

  const std::string name = hosting::normalDomainName(in);
  for (char c : name) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
  if (hosting::domainNameProblem(name, base, artifacts)) return 0;

  FUZZ_CHECK(!name.empty() && name.size() <= 253);
  FUZZ_CHECK(hosting::normalDomainName(name) == name);
  std::size_t labels = 0, start = 0;
  for (;;) {
    const std::size_t dot = name.find('.', start);
    const std::string_view label = std::string_view(name).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    FUZZ_CHECK(!label.empty() && label.size() <= 63 && label.front() != '-' && label.back() != '-');
    for (char c : label) FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
    ++labels;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  FUZZ_CHECK(labels >= 2);
  FUZZ_CHECK(name != base && !name.ends_with("." + base) && name != artifacts && !name.ends_with("." + artifacts));
  FUZZ_CHECK(hosting::couldBeCustomDomain(name, base, artifacts));
  return 0;
}
