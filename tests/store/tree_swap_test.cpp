// settleSwap from every state a deploy's renames can leave, committed or
// not, with the exchange and with the two-rename fallback half done.
#include "store/tree_swap.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// The mark is the sticky bit on the folder. lstat looks at the name itself and does not follow a
// link, and a name that does not exist counts as unmarked, so callers can ask about every place
// without checking first.
bool marked(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && (st.st_mode & S_ISVTX) != 0;
}

// The record's names, relative to the data folder.
const std::map<std::string, std::string> kPlaces = {
    {"folder", "artifacts/a"}, {"next", "tmp/1/tree-1"}, {"held", "tmp/1/held-1"},
    {"aside", "versions/a/1"}, {"pruned", "versions/a/0"}, {"staged", "tmp/1/ar-1"},
};

// Each tree carries a label in its file "which", so after any renames the labels show which tree
// ended up at which place. The tests set up a state by hand, settle it and compare the labels.
class TreeSwap : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quorvel-swap-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  // map::at throws on an unknown place, so a misspelt name fails the test instead of quietly
  // making a new folder.
  fs::path at(const std::string& place) const { return root_ / kPlaces.at(place); }

  // A tree at `place` whose file "which" says `text`; the new one is made as a deploy makes it.
  void tree(const std::string& place, const std::string& text) {
    fs::create_directories(at(place).parent_path());
    // Only the new tree goes through makeNewTree; the others are plain folders. ASSERT_TRUE
    // returns from the function it stands in, which is why this helper has to be void.
    if (text == "new") ASSERT_TRUE(store::makeNewTree(at(place).string()));
    else fs::create_directories(at(place));
    std::ofstream(at(place) / "which") << text;
  }
  // What each of the record's names holds: "new", "old", "pruned", or nothing.
  std::map<std::string, std::string> names() const {
    std::map<std::string, std::string> out;
    for (const auto& [place, rel] : kPlaces) {
      std::ifstream in(root_ / rel / "which");
      // A missing tree is left out of the map instead of being listed with an empty label, so
      // comparing maps also proves that nothing else is left over. "staged" is a plain file and
      // cannot hold a "which", so it is never listed.
      if (!in) continue;
      std::ostringstream s;
      s << in.rdbuf();
      out[place] = s.str();
    }
    return out;
  }
  store::PlacementRecord record(bool old, bool preview = false) const {
    store::PlacementRecord r;
    r.Kind = store::kPlaceSwap;
    r.Folder = kPlaces.at("folder");
    // True only when nothing is replaced and the artifact folder is really to be made:
    // record(false) sets it, while record(true) and a preview do not.
    r.NewFolder = !old && !preview;
    // The values are matched by position, and two bools stand side by side: preview first, then
    // whether an old tree exists. AsideLinked is left at its default, and the test that needs it
    // sets it afterwards.
    r.Swap = {kPlaces.at("next"), kPlaces.at("held"), kPlaces.at("aside"), preview, old,
              {kPlaces.at("pruned")}, {kPlaces.at("staged")}};
    return r;
  }
  // Called for every case, because settling moves and deletes the trees of the one before. tmp/1
  // has to be made here: the stream for "staged" does not create folders, and the pruned tree lies
  // under versions.
  void setUpCase() {
    fs::remove_all(root_);
    fs::create_directories(root_ / "tmp/1");
    tree("pruned", "pruned");
    std::ofstream(at("staged")) << "staged";
  }

  fs::path root_;
};

using Names = std::map<std::string, std::string>;

TEST_F(TreeSwap, EveryStateSettlesBothWays) {
  struct Case {
    const char* name;
    const char* newAt;  // where the new tree is
    const char* oldAt;  // where the old tree is; "" for a new artifact
    Names committed, aborted;
  };
  // The two possible ends. Committed, the old tree becomes the kept version and the pruned one is
  // gone; aborted, the old tree is back in the folder and the pruned version stays.
  const Names done = {{"folder", "new"}, {"aside", "old"}};
  const Names before = {{"folder", "old"}, {"pruned", "pruned"}};
  // Take "old held, new not yet in place". Committed, next moves to folder and held to aside;
  // aborted, held goes back to folder and next is deleted. The starting state differs from row to
  // row, but the end depends only on the commit and on whether there was an old tree.
  const Case cases[] = {
      {"built, not swapped", "next", "folder", done, before},
      {"exchanged", "folder", "next", done, before},
      {"exchanged, old tree kept", "folder", "aside", done, before},
      {"fallback: old held, new not yet in place", "next", "held", done, before},
      {"fallback: new in place, old still held", "folder", "held", done, before},
      {"fallback: new in place, old tree kept", "folder", "aside", done, before},
      {"a new artifact, not yet in place", "next", "", {{"folder", "new"}}, {{"pruned", "pruned"}}},
      {"a new artifact in place", "folder", "", {{"folder", "new"}}, {{"pruned", "pruned"}}},
  };
  for (bool committed : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (committed ? ", committed" : ", aborted"));
      setUpCase();
      tree(c.newAt, "new");
      // An empty oldAt means a new artifact; its first character is then the terminating zero, so
      // no old tree is made and the record says so as well.
      if (*c.oldAt) tree(c.oldAt, "old");
      const auto r = record(*c.oldAt != 0);
      const Names want = committed ? c.committed : c.aborted;
      for (int pass = 0; pass < 2; ++pass) {  // settling again changes nothing
        EXPECT_EQ(store::settleSwap(root_.string(), r, committed), "");
        EXPECT_EQ(names(), want);
        // The mark goes with the settling: nothing kept carries it.
        for (const auto& [place, rel] : kPlaces) EXPECT_FALSE(marked(root_ / rel)) << place;
      }
    }
  }
}

// The replaced version's folder made before the commit, as links of the
// old tree: kept when committed (the old tree itself goes), removed when not.
TEST_F(TreeSwap, ALinkedKeptVersionSettlesBothWays) {
  struct Case {
    const char* name;
    const char* newAt;
    const char* oldAt;
  };
  const Case cases[] = {
      {"committed, not swapped", "next", "folder"},
      {"exchanged", "folder", "next"},
      {"fallback: old held, new not yet in place", "next", "held"},
      {"fallback: new in place, old still held", "folder", "held"},
  };
  for (bool committed : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (committed ? ", committed" : ", aborted"));
      setUpCase();
      tree(c.newAt, "new");
      tree(c.oldAt, "old");
      // The kept version is already in place while the old tree still exists elsewhere, so there
      // are two trees labelled "old". AsideLinked tells settleSwap about this, and one of the two
      // has to go, whichever way the swap ends.
      tree("aside", "old");
      auto r = record(true);
      r.Swap.AsideLinked = true;
      const Names want = committed ? Names{{"folder", "new"}, {"aside", "old"}}
                                   : Names{{"folder", "old"}, {"pruned", "pruned"}};
      for (int pass = 0; pass < 2; ++pass) {
        EXPECT_EQ(store::settleSwap(root_.string(), r, committed), "");
        EXPECT_EQ(names(), want);
        // Looked at directly, since names() finds only trees with a "which" file and would miss a
        // folder left behind half emptied.
        EXPECT_FALSE(fs::exists(at("next")));
        EXPECT_FALSE(fs::exists(at("held")));
      }
    }
  }
}

TEST_F(TreeSwap, APreviewNeverTouchesTheArtifactFolder) {
  for (bool committed : {true, false}) {
    // The new tree of a preview goes to aside and not to folder, so these are the states before
    // and after its one move.
    for (const char* newAt : {"next", "aside"}) {
      SCOPED_TRACE(std::string(newAt) + (committed ? ", committed" : ", aborted"));
      setUpCase();
      tree("folder", "old");
      tree(newAt, "new");
      store::settleSwap(root_.string(), record(false, /*preview=*/true), committed);
      EXPECT_EQ(names(), (committed ? Names{{"folder", "old"}, {"aside", "new"}}
                                    : Names{{"folder", "old"}, {"pruned", "pruned"}}));
      EXPECT_FALSE(marked(at("aside")));
    }
  }
}

TEST_F(TreeSwap, RecordPathsOutsideTheDataFolderAreNotFollowed) {
  char tmpl[] = "/tmp/quorvel-outside-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path outside = tmpl;
  fs::create_directories(outside / "d");
  std::ofstream(outside / "f") << "f";
  setUpCase();
  tree("folder", "old");
  tree("next", "new");
  auto r = record(true);
  // Both temporary directories lie directly in /tmp, so one "../" from the data folder reaches the
  // other.
  const std::string up = "../" + outside.filename().string();
  // Each list gets a climbing path and an absolute one. The record is settled as committed below,
  // since that is the outcome in which the pruned versions are deleted.
  r.Swap.Pruned = {up + "/d", (outside / "d").string()};
  r.Swap.Staged = {up + "/f", (outside / "f").string()};
  store::settleSwap(root_.string(), r, true);
  EXPECT_TRUE(fs::exists(outside / "d"));
  EXPECT_TRUE(fs::exists(outside / "f"));
  // This directory is not below root_, so TearDown would leave it behind.
  fs::remove_all(outside);
}

TEST_F(TreeSwap, PutInPlaceLeavesTheOldTreeAtNext) {
  setUpCase();
  tree("folder", "old");
  tree("next", "new");
  ASSERT_TRUE(store::putInPlace(at("folder").string(), at("next").string(), at("held").string()));
  EXPECT_EQ(names(), (Names{{"folder", "new"}, {"next", "old"}, {"pruned", "pruned"}}));
  // With the folder gone there is nothing to trade places with, so the second call is a plain
  // move: the tree labelled "old", left at next by the first call, lands in folder and next ends
  // up empty.
  fs::remove_all(at("folder"));
  ASSERT_TRUE(store::putInPlace(at("folder").string(), at("next").string(), at("held").string()));
  EXPECT_EQ(names(), (Names{{"folder", "old"}, {"pruned", "pruned"}}));
}

}  // namespace
