/*
 * Checks how a deploy is planned: local files and their hashes are compared with the manifest the
 * remote side reports, giving the files to send, a count of those reused and a count of those
 * removed. It also covers writing a manifest and refusing text that is none.
 */
#include "cli/manifest_diff.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

namespace {

using cli::LocalFile;

// 64 characters, the length of a SHA-256 digest in hex.
const std::string kA(64, 'a'), kB(64, 'b'), kC(64, 'c');

TEST(ManifestDiff, SendsNewAndChangedFilesOnly) {
  const std::vector<LocalFile> files{{"changed.txt", "", 5},
                                     {"new.txt", "", 7},
                                     {"same.txt", "", 3},
                                     {"same-hash-other-size.txt", "", 4},
                                     {"unhashed.txt", "", 2}};
  // Parallel to files: hashes[i] belongs to files[i].
  const std::vector<std::string> hashes{kB, kA, kA, kA, kC};
  auto remote = cli::parseRemoteManifest(R"({"files": {
      "changed.txt": {"sha256": ")" + kA +
                                         R"(", "size": 5},
      "same.txt": {"sha256": ")" + kA + R"(", "size": 3},
      "same-hash-other-size.txt": {"sha256": ")" +
                                         kA + R"(", "size": 9},
      "unhashed.txt": {"sha256": null, "size": 2},
      "gone.txt": {"sha256": ")" + kA + R"(", "size": 1},
      "gone/too.txt": {"sha256": ")" + kB +
                                         R"(", "size": 1}}})");
  ASSERT_TRUE(remote) << remote.error();
  const auto plan = cli::planDeploy(files, hashes, *remote);
  // Indices into files: 0 has another hash, 1 is unknown remotely, 3 has size 4 against 9, and 4
  // has a null remote hash. Equal hashes alone are not enough to skip a file.
  EXPECT_EQ(plan.Send, (std::vector<std::size_t>{0, 1, 3, 4}));
  EXPECT_EQ(plan.SendBytes, 5u + 7 + 4 + 2);
  EXPECT_EQ(plan.Reused, 1u);
  // gone.txt and gone/too.txt, which no local file matches.
  EXPECT_EQ(plan.Removed, 2u);
}

TEST(ManifestDiff, NewArtifactSendsEverything) {
  const std::vector<LocalFile> files{{"a", "", 1}, {"b", "", 2}};
  const auto plan = cli::planDeploy(files, std::vector<std::string>{kA, kB}, {});
  EXPECT_EQ(plan.Send, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(plan.Reused, 0u);
  EXPECT_EQ(plan.Removed, 0u);
}

TEST(ManifestDiff, ManifestListsTheWholeSet) {
  const std::vector<LocalFile> files{{"dir/\"quoted\".txt", "", 1}, {"b", "", 2}};
  const auto v = boost::json::parse(cli::manifestJSON(files, std::vector<std::string>{kA, kB}));
  const auto& list = v.at("files").as_object();
  ASSERT_EQ(list.size(), 2u);
  // The quotes in the name must survive escaping and parsing.
  EXPECT_EQ(list.at("dir/\"quoted\".txt").as_string(), kA);
  EXPECT_EQ(list.at("b").as_string(), kB);
}

TEST(ManifestDiff, RefusesWhatIsNoManifest) {
  for (const char* bad : {"", "[]", "{}", R"({"files": []})", "not json"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(cli::parseRemoteManifest(bad));
  }
}

}  // namespace
