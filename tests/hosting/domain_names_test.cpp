/*
 * Pins down how a typed domain name is normalised and which names may then serve as a custom
 * domain. The two steps are separate: the check does not normalise its input, so upper case or a
 * trailing dot is a problem unless normalDomainName ran first. A refusal is a message text
 * compared word for word, and no value means the name is allowed.
 */
#include "hosting/domain_names.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using hosting::domainNameProblem;
using hosting::normalDomainName;

constexpr const char* kBase = "quorvel.test";
constexpr const char* kArtifacts = "content.test";

// Outer spaces go, letters are lowered and a single trailing dot is removed. A lone dot stays, and
// of two trailing dots one remains, which the check then reports as an empty label.
TEST(DomainNames, NormalForm) {
  EXPECT_EQ(normalDomainName("  Docs.Example.ORG. "), "docs.example.org");
  EXPECT_EQ(normalDomainName("docs.example.org"), "docs.example.org");
  EXPECT_EQ(normalDomainName("."), ".");
  EXPECT_EQ(normalDomainName("docs.example.org.."), "docs.example.org.");
}

TEST(DomainNames, WhatMayBeACustomDomain) {
  const std::string label63(63, 'a');
  const std::string label64(64, 'a');
  // 4 labels of 63 and 3 dots: 255 characters; cut to 253 with a shorter last.
  const std::string long253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  // Three labels of 63 with their dots make 192, and 62 more make 254. Each label is still within
  // 63, so this row can fail on the total length alone.
  const std::string long254 = label63 + "." + label63 + "." + label63 + "." + std::string(62, 'b');
  struct Case {
    std::string name;
    std::optional<std::string> problem;
  };
  const Case cases[] = {
      {"docs.example.org", std::nullopt},
      {"a.b", std::nullopt},
      {"xn--bcher-kva.example", std::nullopt},
      {"my-site.example.co.uk", std::nullopt},
      {"1st.example.org", std::nullopt},
      {label63 + ".example", std::nullopt},
      {long253, std::nullopt},
      {"", "the name is empty"},
      {"localhost", "at least two labels are needed (e.g. docs.example.org)"},
      {"192.0.2.1", "an IP address is not a domain"},
      {"::1", "an IP address is not a domain"},
      {"[::1]", "an IP address is not a domain"},
      {"1.2.3.4.5", "the last label is a number"},
      {"example.123", "the last label is a number"},
      {long254, "the name is longer than 253 characters"},
      {label64 + ".example", "a label is longer than 63 characters"},
      {"docs..example.org", "a label is empty"},
      {".example.org", "a label is empty"},
      {"docs.example.org.", "a label is empty"},
      {"-docs.example.org", "a label starts or ends with a hyphen"},
      {"docs-.example.org", "a label starts or ends with a hyphen"},
      {"do_cs.example.org", "only letters, digits, hyphens and dots are allowed"},
      {"docs.example.org:443", "only letters, digits, hyphens and dots are allowed"},
      {"Docs.example.org", "only letters, digits, hyphens and dots are allowed"},
      {"bücher.example", "only letters, digits, hyphens and dots are allowed"},
      {"docs example.org", "only letters, digits, hyphens and dots are allowed"},
      {"quorvel.test", "the service's own domain cannot be used"},
      {"www.quorvel.test", "the service's own domain cannot be used"},
      {"a.b.quorvel.test", "the service's own domain cannot be used"},
      {"content.test", "the service's own domain cannot be used"},
      {"x.content.test", "the service's own domain cannot be used"},
      {"notquorvel.test", std::nullopt},
      {"quorvel.test.example", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(domainNameProblem(c.name, kBase, kArtifacts), c.problem);
  }
}

// The underscore keeps this name apart from custom domains, since the check refuses that
// character.
TEST(DomainNames, VerificationRecord) { EXPECT_EQ(hosting::verificationRecordName("a.example"), "_quorvel.a.example"); }

}  // namespace
