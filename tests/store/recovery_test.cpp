// keepPlacement and undoPlacement over every state a process can leave
// behind when it dies while moving an upload's files into place: the
// placement is cut after each of its renames, then settled as its
// transaction committed or not, once and then again.
#include "store/recovery.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;  // relative path -> content

void write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Every file below `root`.
Tree tree(const fs::path& root) {
  Tree out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    out[fs::relative(it->path(), root).string()] = s.str();
  }
  return out;
}

class Recovery : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quorvel-recovery-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    data = tmpl;
  }
  void TearDown() override { fs::remove_all(data); }

  // Takes the record's renames in the order a placement takes them, stopping
  // after `renames` of them.
  void placeUpTo(const store::PlacementRecord& r, int renames) {
    int done = 0;
    for (const auto& s : r.Steps) {
      if (!s.Kept.empty()) {
        if (done++ == renames) return;
        fs::rename(data / s.Dest, data / s.Kept);
      }
      if (done++ == renames) return;
      fs::create_directories((data / s.Dest).parent_path());
      fs::rename(data / s.Staged, data / s.Dest);
    }
  }
  static int renamesOf(const store::PlacementRecord& r) {
    int n = 0;
    for (const auto& s : r.Steps) n += s.Kept.empty() ? 1 : 2;
    return n;
  }

  fs::path data;
};

const std::string kDir = "artifacts/0b8e2c1a-5d3f-4a7b-9c6e-1f2a3b4c5d6e";

// index.html and b.txt replaced, new.txt and a/deep.txt new, index.html
// sent twice (the later one wins).
const store::PlacementRecord kUpload{"files",
                                     kDir,
                                     false,
                                     {{"tmp/7/up-1", kDir + "/index.html", "tmp/7/kept-5"},
                                      {"tmp/7/up-2", kDir + "/new.txt", ""},
                                      {"tmp/7/up-3", kDir + "/b.txt", "tmp/7/kept-6"},
                                      {"tmp/7/up-4", kDir + "/a/deep.txt", ""},
                                      {"tmp/7/up-8", kDir + "/index.html", ""}}};

const Tree kBefore = {{"index.html", "version one"}, {"b.txt", "bee"}, {"other.txt", "other"}};
const Tree kAfter = {{"index.html", "version two, again"},
                     {"b.txt", "bee two"},
                     {"other.txt", "other"},
                     {"new.txt", "new"},
                     {"a/deep.txt", "deep"}};

TEST_F(Recovery, UndoAfterEveryRenamePutsTheFolderBack) {
  for (int cut = 0; cut <= renamesOf(kUpload); ++cut) {
    SCOPED_TRACE("after " + std::to_string(cut) + " renames");
    fs::remove_all(data);
    for (const auto& [p, c] : kBefore) write(data / kDir / p, c);
    const Tree staged = {
        {"up-1", "version two"}, {"up-2", "new"}, {"up-3", "bee two"}, {"up-4", "deep"}, {"up-8", "version two, again"}};
    for (const auto& [p, c] : staged) write(data / "tmp/7" / p, c);
    write(data / "tmp/7/up-9", "another upload's, not yet placed");
    placeUpTo(kUpload, cut);

    store::undoPlacement(data.string(), kUpload);
    EXPECT_EQ(tree(data / kDir), kBefore);
    EXPECT_EQ(tree(data / "tmp"), (Tree{{"7/up-9", "another upload's, not yet placed"}}));
    // Settled again (its row outlived the first settling): nothing changes.
    store::undoPlacement(data.string(), kUpload);
    EXPECT_EQ(tree(data / kDir), kBefore);
  }
}

TEST_F(Recovery, KeepDeletesWhatWasHeldAside) {
  // Committed: every rename was taken; the process may have died before,
  // during or after deleting the files held aside.
  for (int deletedBefore = 0; deletedBefore <= 2; ++deletedBefore) {
    SCOPED_TRACE(deletedBefore);
    fs::remove_all(data);
    for (const auto& [p, c] : kBefore) write(data / kDir / p, c);
    const Tree staged = {
        {"up-1", "version two"}, {"up-2", "new"}, {"up-3", "bee two"}, {"up-4", "deep"}, {"up-8", "version two, again"}};
    for (const auto& [p, c] : staged) write(data / "tmp/7" / p, c);
    placeUpTo(kUpload, renamesOf(kUpload));
    if (deletedBefore > 0) fs::remove(data / "tmp/7/kept-5");
    if (deletedBefore > 1) fs::remove(data / "tmp/7/kept-6");

    store::keepPlacement(data.string(), kUpload);
    store::keepPlacement(data.string(), kUpload);
    EXPECT_EQ(tree(data / kDir), kAfter);
    EXPECT_EQ(tree(data / "tmp"), Tree{});
  }
}

TEST_F(Recovery, UndoOfANewArtifactRemovesItsFolder) {
  const store::PlacementRecord r{
      "files", kDir, true, {{"tmp/7/up-1", kDir + "/index.html", ""}, {"tmp/7/up-2", kDir + "/x/y.txt", ""}}};
  for (int cut = 0; cut <= renamesOf(r); ++cut) {
    SCOPED_TRACE(cut);
    fs::remove_all(data);
    write(data / "tmp/7/up-1", "one");
    write(data / "tmp/7/up-2", "two");
    fs::create_directories(data / kDir);
    placeUpTo(r, cut);
    store::undoPlacement(data.string(), r);
    EXPECT_FALSE(fs::exists(data / kDir));
    EXPECT_EQ(tree(data / "tmp"), Tree{});
    EXPECT_TRUE(fs::exists(data / "artifacts"));
  }
}

TEST_F(Recovery, PathsOutsideTheDataFolderAreLeftAlone) {
  // A record names paths relative to the data folder; one that climbs out
  // of it, or an absolute one, is not followed.
  const fs::path outside = data.parent_path() / (data.filename().string() + "-outside");
  write(outside / "victim.txt", "keep me");
  write(data / "tmp/7/gone", "");
  fs::remove(data / "tmp/7/gone");
  const std::string up = "../" + outside.filename().string() + "/victim.txt";
  const store::PlacementRecord r{
      "files",
      kDir,
      false,
      {{"tmp/7/gone", up, ""}, {up, kDir + "/a", ""}, {"tmp/7/gone", (outside / "victim.txt").string(), ""}}};
  store::undoPlacement(data.string(), r);
  store::keepPlacement(data.string(), r);
  const store::PlacementRecord climbing{"files", "../" + outside.filename().string(), true, {}};
  store::undoPlacement(data.string(), climbing);
  EXPECT_EQ(tree(outside), (Tree{{"victim.txt", "keep me"}}));
  fs::remove_all(outside);
}

}  // namespace
