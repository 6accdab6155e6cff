/*
 * Covers the path from a request's Host value to the artifact it names. hostNoPort strips the port
 * and lowers the case, hostRole or artifactSubdomain sorts the bare host by domain and yields its
 * first label, and artifactOfLabel finds the artifact id in that label. The later steps compare
 * lower-case text, so the port and case have to be dealt with first.
 */
#include "hosting/serve.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(HostNoPort, Table) {
  struct Case {
    std::string_view in, want;
  };
  // Brackets are removed together with a port, so "[::1]:8080" gives "::1" but "[::1]" keeps them.
  // Input that does not split cleanly into host and port comes back whole instead of failing.
  // Lowering reaches beyond ASCII, as the last row shows.
  const Case cases[] = {
      {"quorvel.test", "quorvel.test"},
      {"QUORVEL.Test:8080", "quorvel.test"},
      {"x.quorvel.test:", "x.quorvel.test"},        // an empty port still splits
      {"127.0.0.1:80", "127.0.0.1"},
      {"[::1]:8080", "::1"},
      {"[FE80::1]:80", "fe80::1"},
      {"[::1]", "[::1]"},                            // no port: kept whole
      {"::1", "::1"},                                // too many colons: kept whole
      {"a:b:c", "a:b:c"},
      {"[::1]x:80", "[::1]x:80"},
      {"a]:80", "a]:80"},
      {"", ""},
      {"\xc3\x89T\xc3\x89.TEST", "\xc3\xa9t\xc3\xa9.test"},
  };
  for (const auto& tc : cases) EXPECT_EQ(hosting::hostNoPort(tc.in), tc.want) << tc.in;
}

TEST(ArtifactSubdomain, Table) {
  struct Case {
    std::string_view host;
    std::optional<std::string> want;
  };
  const std::string_view base = "quorvel.test";
  // A match is exactly one non-empty label in front of ".quorvel.test", other than "www". The
  // label need not look like an id: "api" is returned as it stands, so a caller has to check it
  // further.
  const Case cases[] = {
      {"quorvel.test", std::nullopt},
      {"www.quorvel.test", std::nullopt},
      {"a.b.quorvel.test", std::nullopt},
      {"x.quorvel.test.", std::nullopt},   // trailing dot
      {".quorvel.test", std::nullopt},
      {"xquorvel.test", std::nullopt},
      {"quorvel.test.evil", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"", std::nullopt},
      {"api.quorvel.test", "api"},
      {"admin.quorvel.test", "admin"},
      {"wwww.quorvel.test", "wwww"},
      {"0a1b2c3d-0000-4000-8000-00000000000a.quorvel.test", "0a1b2c3d-0000-4000-8000-00000000000a"},
  };
  for (const auto& tc : cases) EXPECT_EQ(hosting::artifactSubdomain(tc.host, base), tc.want) << tc.host;
}

// The same host can change role with the artifact domain: abc.quorvel.test is an artifact host
// when both domains are equal, and serves nothing once artifacts live on content.net.
TEST(HostRole, SharedAndSeparateArtifactDomains) {
  using R = hosting::HostRole;
  struct Case {
    std::string_view host, artifactDomain;
    R role;
    std::string label;
  };
  const std::string_view base = "quorvel.test";
  // When the artifact domain lies beneath the base, it has to be matched in its own right.
  // abc.art.quorvel.test is two labels below quorvel.test, which would make it an application
  // host, but one label below art.quorvel.test, which makes it an artifact host.
  const Case cases[] = {
      // Artifacts under the base domain: as artifactSubdomain says.
      {"quorvel.test", "quorvel.test", R::Application, ""},
      {"abc.quorvel.test", "quorvel.test", R::Artifact, "abc"},
      {"a.b.quorvel.test", "quorvel.test", R::Application, ""},
      {"content.net", "quorvel.test", R::Application, ""},
      // A domain of their own: the base's siblings serve nothing, and neither
      // does anything under the artifact domain but its artifact hosts.
      {"abc.content.net", "content.net", R::Artifact, "abc"},
      {"abc.quorvel.test", "content.net", R::Nothing, ""},
      {"content.net", "content.net", R::Nothing, ""},
      {"www.content.net", "content.net", R::Nothing, ""},
      {"a.b.content.net", "content.net", R::Nothing, ""},
      {"quorvel.test", "content.net", R::Application, ""},
      {"www.quorvel.test", "content.net", R::Application, ""},
      {"a.b.quorvel.test", "content.net", R::Application, ""},
      {"127.0.0.1", "content.net", R::Application, ""},
      {"xcontent.net", "content.net", R::Application, ""},
      // Beneath the base domain.
      {"abc.art.quorvel.test", "art.quorvel.test", R::Artifact, "abc"},
      {"art.quorvel.test", "art.quorvel.test", R::Nothing, ""},
      {"abc.quorvel.test", "art.quorvel.test", R::Nothing, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.host) + " with artifacts on " + std::string(tc.artifactDomain));
    const auto m = hosting::hostRole(tc.host, base, tc.artifactDomain);
    EXPECT_EQ(m.role, tc.role);
    EXPECT_EQ(m.label, tc.label);
  }
}

TEST(IsArtifactId, Table) {
  struct Case {
    std::string_view in;
    bool want;
  };
  // Just the lower-case form with hyphens in the 8-4-4-4-12 places counts. The row with a shifted
  // hyphen has the right length and characters, so a check of those two alone would let it
  // through. The trailing newline catches a match that ignores a final line break.
  const Case cases[] = {
      {"0a1b2c3d-0000-4000-8000-00000000000a", true},
      {"abcdef01-2345-6789-abcd-ef0123456789", true},
      {"0A1B2C3D-0000-4000-8000-00000000000A", false},
      {"0a1b2c3d00004000800000000000000a", false},
      {"{0a1b2c3d-0000-4000-8000-00000000000a}", false},
      {"0a1b2c3d-0000-4000-8000-00000000000a\n", false},
      {"0a1b2c3d-0000-4000-8000-00000000000", false},
      {"0a1b2c3d-0000-4000-8000-00000000000g", false},
      {"0a1b2c3d-00004-000-8000-00000000000a", false},
      {"", false},
      {"api", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(hosting::isArtifactId(tc.in), tc.want) << tc.in;
}

}  // namespace

TEST(ArtifactOfLabel, EveryHostOfAnArtifactNamesIt) {
  const std::string id = "0a1b2c3d-0000-4000-8000-00000000000a";
  // The id may stand before a "--" suffix or after a "--" prefix. An empty suffix is refused, and
  // so is an id cut to 35 characters.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {id, id},
      {id + "--v12", id},
      {"pr-42--" + id, id},
      {"x--" + id, id},
      {id + "--", std::nullopt},
      {"--" + id.substr(0, 35), std::nullopt},
      {"docs", std::nullopt},
      {"", std::nullopt},
      {"0A1B2C3D-0000-4000-8000-00000000000A", std::nullopt},  // host labels arrive lower-cased
  };
  for (const auto& [label, want] : cases) {
    SCOPED_TRACE(label);
    EXPECT_EQ(hosting::artifactOfLabel(label), want);
  }
}
