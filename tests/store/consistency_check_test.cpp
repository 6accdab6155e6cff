/*
 * Tests the check that compares an artifact's recorded files with the folders on disk, and the
 * report built from it. Problems are looked for in states held in memory; the tree reader alone
 * works on a real temporary folder. Found problems are compared as flat strings and in order, so a
 * change of wording or ordering fails here too. The other tests pin which problems repair may act
 * on and the exact JSON text of the reply.
 */
#include "store/consistency_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using store::ArtifactState;
using store::CheckProblem;
using store::TreeSizes;

const std::string kID = "0b8e2c1a-5d3f-4a7b-9c6e-1f2a3b4c5d6e";

// "kind | detail" per problem, for readable failures.
std::vector<std::string> described(const std::vector<CheckProblem>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) {
    // Non-fatal, so a wrong ID is reported and the remaining problems are still listed.
    EXPECT_EQ(p.Artifact, kID);
    out.push_back(p.Kind + " | " + p.Detail);
  }
  return out;
}

ArtifactState::Kept kept(TreeSizes files) {
  // The count is taken before the move: braces evaluate left to right, so files.size() as the
  // second initializer would read a moved-from container.
  const auto n = static_cast<std::int64_t>(files.size());
  return ArtifactState::Kept{std::move(files), n};
}

TEST(ConsistencyCheck, ArtifactProblems) {
  struct Case {
    std::string name;
    ArtifactState state;
    std::vector<std::string> want;
  };
  // No folder (std::nullopt) and an empty folder (TreeSizes{}) are different inputs. Current is 5
  // in each state, which the "current version" detail below relies on.
  auto state = [](TreeSizes files, std::optional<TreeSizes> folder) {
    ArtifactState a;
    a.ID = kID;
    a.Current = 5;
    a.Files = std::move(files);
    a.Folder = std::move(folder);
    return a;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"agreeing", state({{"index.html", 3}, {"css/a.css", 0}}, TreeSizes{{"index.html", 3}, {"css/a.css", 0}}), {}});
  cases.push_back({"an empty artifact needs no folder", state({}, std::nullopt), {}});
  cases.push_back({"folder missing", state({{"a", 1}, {"b", 2}}, std::nullopt), {"folder missing | 2 files recorded"}});
  cases.push_back({"one file, missing folder", state({{"a", 1}}, std::nullopt), {"folder missing | 1 file recorded"}});
  // Recorded and found paths are merged into one order, so b/x.txt, which is only on disk, follows
  // b/c.txt, which is only recorded. d.txt has 7 bytes on both sides and yields nothing.
  cases.push_back(
      {"each difference in path order",
       state({{"a.txt", 10}, {"b/c.txt", 4}, {"d.txt", 7}}, TreeSizes{{"a.txt", 3}, {"b/x.txt", 1}, {"d.txt", 7}}),
       {"size differs | a.txt: recorded 10 bytes, 3 on disk", "file missing | b/c.txt", "file without row | b/x.txt"}});
  {
    // A restore whose folder is a later deploy's: the row says 5, the folder
    // holds 6's files; version 3 was pruned after the dump, version 6's
    // number appears as a folder while 5 (current) was moved aside.
    ArtifactState a = state({{"index.html", 5}, {"old.txt", 1}}, TreeSizes{{"index.html", 6}, {"new.txt", 2}});
    a.KeptRows[3] = kept({{"index.html", 3}});
    a.KeptRows[4] = kept({{"index.html", 4}});
    a.VersionFolders[4] = {{"index.html", 4}};
    a.VersionFolders[5] = {{"index.html", 5}, {"old.txt", 1}};
    cases.push_back({"restored mid-deploy",
                     a,
                     {"size differs | index.html: recorded 5 bytes, 6 on disk", "file without row | new.txt",
                      "file missing | old.txt", "version tree missing | version 3: 1 file recorded",
                      "folder without row | version 5: no version row (the artifact's current version)"}});
  }
  {
    ArtifactState a = state({}, TreeSizes{});
    a.KeptRows[1] = ArtifactState::Kept{{}, 0};  // an empty version: no folder to expect
    // The expected detail says 2 files although the file list is empty, so the number has to come
    // from the stored count.
    a.KeptRows[2] = ArtifactState::Kept{{}, 2};  // counted files but no file rows
    a.KeptRows[7] = kept({{"p", 1}});
    a.VersionFolders[7] = {{"p", 2}, {"q", 1}};
    a.VersionFolders[9] = {};
    cases.push_back({"kept versions",
                     a,
                     {"version tree missing | version 2: 2 files recorded",
                      "size differs | version 7: p: recorded 1 bytes, 2 on disk", "file without row | version 7: q",
                      "folder without row | version 9: no version row"}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(described(store::artifactProblems(c.state)), c.want);
  }
}

TEST(ConsistencyCheck, WhatRepairTakes) {
  struct Case {
    std::string kind;
    std::int64_t version, current;
    bool want;
  };
  // For a folder without row the version decides: with 5 current, 4 and 6 may be taken but 5 may
  // not. Equal numbers alone do not forbid it, since 0 with 0 is taken.
  const Case cases[] = {
      {"version tree missing", 3, 5, true}, {"folder without row", 4, 5, true},  {"folder without row", 6, 5, true},
      {"folder without row", 5, 5, false},  // the current number: maybe the current files
      {"folder without row", 0, 0, true},   // no artifact row at all
      {"folder missing", 0, 5, false},      {"file missing", 0, 5, false},       {"file without row", 3, 5, false},
      {"size differs", 0, 5, false},        {"change in progress", 0, 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + std::to_string(c.version));
    EXPECT_EQ(store::repairable(CheckProblem{kID, c.kind, "", c.version}, c.current), c.want);
  }
}

TEST(ConsistencyCheck, ReadTreeListsRegularFilesOnly) {
  // mkdtemp overwrites the X's in place, so this must be a writable array, not a pointer to a
  // literal.
  char tmpl[] = "/tmp/quorvel-check-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  fs::create_directories(root + "/t/css/deep");
  fs::create_directories(root + "/t/empty");
  // The temporary stream closes at the end of its statement, so the 5 bytes are on disk before the
  // tree is read.
  std::ofstream(root + "/t/index.html") << "hello";
  std::ofstream(root + "/t/css/deep/a b.css") << "";
  std::ofstream(root + "/outside.txt") << "0123456789";
  fs::create_symlink(root + "/outside.txt", root + "/t/link.txt");
  // This link leads to the parent of t, so a reader that followed it would reach t again and
  // again.
  fs::create_directory_symlink(root, root + "/t/loop");
  ASSERT_EQ(::mkfifo((root + "/t/fifo").c_str(), 0600), 0);

  auto tree = store::readTree(root + "/t");
  ASSERT_TRUE(tree);
  // The links, the FIFO and the folder t/empty leave no entry. The extra parentheses keep the
  // commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(*tree, (TreeSizes{{"css/deep/a b.css", 0}, {"index.html", 5}}));
  EXPECT_FALSE(store::readTree(root + "/absent"));
  EXPECT_FALSE(store::readTree(root + "/outside.txt"));
  EXPECT_FALSE(store::readTree(root + "/t/loop")) << "a link to a folder is no tree";
  fs::remove_all(root);
}

TEST(ConsistencyCheck, Reply) {
  store::CheckReport r;
  r.ArtifactsChecked = 2;
  r.Problems.push_back(CheckProblem{kID, "size differs", "a\"b.txt: recorded 1 bytes, 2 on disk", 0});
  r.Repaired.push_back(CheckProblem{kID, "version tree missing", "version 3: 1 file recorded", 3});
  // The version has no field of its own in the reply; 3 shows up only through the detail text. The
  // comparison is exact, so key order and the escaped quote in the path count.
  EXPECT_EQ(store::checkReply(r), R"({"artifacts_checked":2,"problems":[{"artifact":")" + kID +
                                      R"(","kind":"size differs","detail":"a\"b.txt: recorded 1 bytes, 2 on disk"}],)"
                                      R"("repaired":[{"artifact":")" +
                                      kID +
                                      R"(","kind":"version tree missing","detail":"version 3: 1 file recorded"}]})");
  EXPECT_EQ(store::checkReply(store::CheckReport{}), R"({"artifacts_checked":0,"problems":[],"repaired":[]})");
}

}  // namespace
