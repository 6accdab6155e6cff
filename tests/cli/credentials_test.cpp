/*
 * Tests how the command locates, stores and chooses its sign-in data. Environment values are
 * filled in by hand, so the process's own variables do not matter to the path and override cases.
 * Only the save and load test writes to disk, in a temporary directory that it removes at its end.
 */
#include "cli/credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using cli::Credentials;
using cli::Environment;

// Keeps only the permission bits; st_mode also holds the file type, which would spoil a comparison
// with 0600 or 0700.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(Credentials, PathFollowsTheBaseDirectorySpecification) {
  struct Case {
    std::optional<std::string> configHome, home;
    std::optional<std::string> want;
  } cases[] = {
      {"/cfg", "/home/u", "/cfg/quorvel/credentials"},
      {std::nullopt, "/home/u", "/home/u/.config/quorvel/credentials"},
      {"relative", "/home/u", "/home/u/.config/quorvel/credentials"},  // a relative one is ignored
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Environment env;
    env.ConfigHome = c.configHome;
    env.Home = c.home;
    auto p = cli::credentialsPath(env);
    // Must stop the test on a mismatch, since p is dereferenced below.
    ASSERT_EQ(p.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(p->string(), *c.want);
    }
  }
}

TEST(Credentials, SavedPrivatelyAndReadBack) {
  // mkdtemp() replaces the X's in place, so it needs a writable string.
  std::string tmpl = (fs::temp_directory_path() / "quorvel-cred-XXXXXX").string();
  const fs::path root = ::mkdtemp(tmpl.data());
  const fs::path file = root / "quorvel" / "credentials";
  // A missing file is no error: the outer result succeeds and the optional inside it is empty.
  // Content that cannot be parsed fails the outer result instead, as the "garbage" step shows.
  auto none = cli::loadCredentials(file);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // Even over a file that was readable by others, the new one is not.
  fs::create_directories(file.parent_path());
  // The temporary stream closes at the end of the statement, so the content is on file before the
  // mode is changed.
  std::ofstream(file) << "{}";
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(cli::saveCredentials(file, Credentials{"http://h:1", "qvt_abc", 7, "sess"}));
  // Merely truncating the existing file and writing into it would have kept mode 0644.
  EXPECT_EQ(modeOf(file), 0600u);
  auto back = cli::loadCredentials(file);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->URL, "http://h:1");
  EXPECT_EQ((*back)->Token, "qvt_abc");
  EXPECT_EQ((*back)->TokenID, 7);
  EXPECT_EQ((*back)->Session, "sess");

  // A folder that login creates is private too.
  fs::remove_all(file.parent_path());
  // The earlier folder was made by the test with default permissions, so it had to go before this
  // save could show the mode that the command gives.
  ASSERT_TRUE(cli::saveCredentials(file, Credentials{"http://h:1", "t", 0, ""}));
  EXPECT_EQ(modeOf(file.parent_path()), 0700u);

  std::ofstream(file) << "garbage";
  EXPECT_FALSE(cli::loadCredentials(file));

  auto removed = cli::removeCredentials(file);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  // Removing a file that is already gone still succeeds as a call; the value false says that there
  // was nothing to remove.
  EXPECT_FALSE(*cli::removeCredentials(file));
  fs::remove_all(root);
}

TEST(Credentials, EnvironmentOverridesTheFile) {
  const Credentials file{"http://file:1/", "file-token", 3, "s"};
  // URL and token are overridden separately, so an environment token can go with the file's URL.
  // Without a file both variables are needed, and neither alone is enough.
  struct Case {
    const char* name;
    bool haveFile;
    std::optional<std::string> url, token;
    std::string wantURL, wantToken;  // empty: an error
  } cases[] = {
      {"file alone, trailing / dropped", true, std::nullopt, std::nullopt, "http://file:1", "file-token"},
      {"both variables", true, "http://env:2", "env-token", "http://env:2", "env-token"},
      {"token only over the file's URL", true, std::nullopt, "env-token", "http://file:1", "env-token"},
      {"no file, both variables", false, "https://env:2", "env-token", "https://env:2", "env-token"},
      {"no file, token without URL", false, std::nullopt, "env-token", "", ""},
      {"no file, URL without token", false, "http://env:2", std::nullopt, "", ""},
      {"nothing", false, std::nullopt, std::nullopt, "", ""},
      {"bad URL", false, "ftp://env", "t", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Environment env;
    env.URL = c.url;
    env.Token = c.token;
    auto t = cli::resolveTarget(c.haveFile ? std::optional(file) : std::nullopt, env);
    if (c.wantURL.empty()) {
      // Stops here if a target was returned, because error() may be read only on failure.
      ASSERT_FALSE(t);
      EXPECT_FALSE(t.error().empty());
    } else {
      ASSERT_TRUE(t) << t.error();
      EXPECT_EQ(t->URL, c.wantURL);
      EXPECT_EQ(t->Token, c.wantToken);
    }
  }
}

// A scheme and a host are required and a query is refused. A base path is kept, while trailing
// slashes are dropped however many there are.
TEST(Credentials, NormalizeURL) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"https://example.org///", "https://example.org"},
      {"https://example.org/base/", "https://example.org/base"},
      {"example.org", nullptr},
      {"http://", nullptr},
      {"http:///path", nullptr},
      {"http://h/?q=1", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = cli::normalizeURL(c.in);
    ASSERT_EQ(u.has_value(), c.out != nullptr);
    if (c.out) {
      EXPECT_EQ(*u, c.out);
    }
  }
}

}  // namespace
