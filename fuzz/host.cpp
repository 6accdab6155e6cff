// hostNoPort and artifactSubdomain, which decide from the Host header whether
// a request goes to an artifact. A label is returned exactly when the host is
// one non-empty label other than "www" in front of "." and the base domain.
// An alias host's label splits into a valid alias name, "--" and 36
// characters that make it up again.
// Input: the base domain on the first line, the Host header's value after it.
#include <algorithm>
#include <cstdint>
#include <string>

#include "check.h"
#include "hosting/alias_host.h"
#include "hosting/serve.h"
#include "store/alias_name.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string base(fuzz::takeLine(in));
  if (base.empty()) base = "quorvel.test";
  std::string header(in);

  const std::string host = hosting::hostNoPort(header);
  for (char c : host) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
  if (header.find_first_of(":[]") == std::string::npos && header.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos &&
      std::all_of(header.begin(), header.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    FUZZ_CHECK(host == header);

  const auto label = hosting::artifactSubdomain(host, base);
  const bool shaped = host.size() > base.size() + 1 && host.ends_with("." + base) &&
                      host.substr(0, host.size() - base.size() - 1).find('.') == std::string::npos &&
                      host.substr(0, host.size() - base.size() - 1) != "www";
  FUZZ_CHECK(label.has_value() == shaped);
  if (label) FUZZ_CHECK(*label + "." + base == host);
  if (const auto alias = label ? hosting::aliasLabel(*label) : std::nullopt) {
    FUZZ_CHECK(!store::aliasNameFault(alias->Name));
    FUZZ_CHECK(alias->ArtifactID.size() == 36);
    FUZZ_CHECK(alias->Name + "--" + alias->ArtifactID == *label);
  }
  return 0;
}
