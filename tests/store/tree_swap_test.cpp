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

std::uint64_t inodeOf(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

class TreeSwap : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quorvel-swap-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  // A tree at `name` whose file "which" says `text`; its folder's inode.
  std::uint64_t tree(const std::string& name, const std::string& text) {
    fs::create_directories(root_ / name);
    std::ofstream(root_ / name / "which") << text;
    return inodeOf(root_ / name);
  }
  // What each of the record's names holds: "new", "old", or nothing.
  std::map<std::string, std::string> names() const {
    std::map<std::string, std::string> out;
    for (const char* n : {"folder", "next", "next.old", "next.new", "aside", "pruned"}) {
      std::ifstream in(root_ / n / "which");
      if (!in) continue;
      std::ostringstream s;
      s << in.rdbuf();
      out[n] = s.str();
    }
    return out;
  }
  store::PlacementRecord record(std::uint64_t next, std::uint64_t old, bool preview = false) const {
    store::PlacementRecord r;
    r.Kind = store::PlacementKind::Swap;
    r.Folder = root_ / "folder";
    r.Swap = {root_ / "next", next, old, root_ / "aside", preview, {root_ / "pruned"}};
    return r;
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
  const Names done = {{"folder", "new"}, {"aside", "old"}};
  const Names before = {{"folder", "old"}};
  const Case cases[] = {
      {"built, not swapped", "next", "folder", done, before},
      {"exchanged", "folder", "next", done, before},
      {"exchanged, old tree kept", "folder", "aside", done, before},
      {"fallback: old held, new not yet in place", "next", "next.old", done, before},
      {"fallback: new in place, old still held", "folder", "next.old", done, before},
      {"a new artifact, not yet in place", "next", "", {{"folder", "new"}}, {}},
      {"a new artifact in place", "folder", "", {{"folder", "new"}}, {}},
  };
  for (bool committed : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (committed ? ", committed" : ", aborted"));
      fs::remove_all(root_);
      fs::create_directories(root_);
      tree("pruned", "pruned");
      const auto next = tree(c.newAt, "new");
      const auto old = *c.oldAt ? tree(c.oldAt, "old") : 0;
      store::settleSwap(record(next, old), committed);
      Names want = committed ? c.committed : c.aborted;
      if (!committed) want["pruned"] = "pruned";
      EXPECT_EQ(names(), want);
      // Settling again changes nothing.
      store::settleSwap(record(next, old), committed);
      EXPECT_EQ(names(), want);
    }
  }
}

TEST_F(TreeSwap, APreviewNeverTouchesTheArtifactFolder) {
  for (bool committed : {true, false}) {
    for (const char* at : {"next", "aside"}) {
      SCOPED_TRACE(std::string(at) + (committed ? ", committed" : ", aborted"));
      fs::remove_all(root_);
      fs::create_directories(root_);
      tree("folder", "old");
      const auto next = tree(at, "new");
      store::settleSwap(record(next, 0, /*preview=*/true), committed);
      EXPECT_EQ(names(), (committed ? Names{{"folder", "old"}, {"aside", "new"}} : Names{{"folder", "old"}}));
    }
  }
}

TEST_F(TreeSwap, PutInPlaceLeavesTheOldTreeAtNext) {
  tree("folder", "old");
  tree("next", "new");
  ASSERT_TRUE(store::putInPlace((root_ / "folder").string(), (root_ / "next").string()));
  EXPECT_EQ(names(), (Names{{"folder", "new"}, {"next", "old"}}));
  fs::remove_all(root_ / "folder");
  ASSERT_TRUE(store::putInPlace((root_ / "folder").string(), (root_ / "next").string()));
  EXPECT_EQ(names(), (Names{{"folder", "old"}}));
}

}  // namespace
