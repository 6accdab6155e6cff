// The placement record's text form: what the encoder writes, the decoder
// reads back whole, also from a journal whose process died mid-line, and
// also when a previous version wrote it.
#include "store/journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace {

using store::PlacementRecord;
using store::PlacementStep;

constexpr std::uint64_t kMaxInode = std::numeric_limits<std::uint64_t>::max();

TEST(PlacementRecord, RoundTrip) {
  struct Case {
    const char* name;
    PlacementRecord record;
  };
  const Case cases[] = {
      {"a new folder with nothing placed yet", {"1", "data/artifacts/x", true, {}, {}}},
      {"a replaced file and a new one",
       {"9007199254740993",
        "/srv/data/artifacts/0b8e2c1a-5d3f-4a7b-9c6e-1f2a3b4c5d6e",
        false,
        {"/srv/data/tmp/up-1", "/srv/data/tmp/up-2"},
        {{"/srv/data/artifacts/0b8e2c1a-5d3f-4a7b-9c6e-1f2a3b4c5d6e/index.html", "/srv/data/tmp/up-77", 12, 34},
         {"/srv/data/artifacts/0b8e2c1a-5d3f-4a7b-9c6e-1f2a3b4c5d6e/new.txt", "", 0, kMaxInode}}}},
      {"one destination twice (a path sent twice)",
       {"5", "d", false, {"t1", "t2"}, {{"d/a", "t/k", 1, 2}, {"d/a", "t/k", 1, 3}}}},
      {"separators and escapes inside fields",
       {"7",
        "d\tir\\",
        false,
        {"tab\there", "line\nfeed", "back\\slash", "\\t not a tab", "trailing\\"},
        {{"d/x\ty\nz\\", "k\\n", 0, 0}, {"d/é ü 中.txt", "", 0, 1}}}},
      {"empty text fields", {"3", "", false, {""}, {{"", "", 0, 0}}}},
      {"a deploy's swap, its old tree kept, two versions pruned",
       {"11", "data/artifacts/a", false, {"data/tmp/ar-1"}, {}, store::PlacementKind::Swap,
        {"data/tmp/tree-1", 99, 42, "data/versions/a/3", false, {"data/versions/a/1", "d\tab\t"}}}},
      {"a preview swap whose tree is not made yet",
       {"12", "data/artifacts/a", true, {}, {}, store::PlacementKind::Swap,
        {"data/tmp/tree-2", 0, 0, "data/versions/a/4", true, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = store::encodePlacementRecord(c.record);
    EXPECT_EQ(store::decodePlacementRecord(text), c.record) << text;
    // Written as a placement writes it: the head, then one step at a time.
    std::string appended = store::encodePlacementHead(c.record);
    if (c.record.Swap.NextInode != 0) appended += store::encodeSwapTree(c.record.Swap.NextInode);
    for (const auto& s : c.record.Steps) appended += store::encodePlacementStep(s);
    EXPECT_EQ(store::decodePlacementRecord(appended), c.record);
  }
}

// A process can die anywhere in a write: what is read back is never more
// than was written, and never a field cut short.
TEST(PlacementRecord, EveryCutReadsAsAPrefix) {
  const PlacementRecord full{"42",
                             "data/artifacts/a",
                             true,
                             {"data/tmp/up-1", "data/tmp/up-2"},
                             {{"data/artifacts/a/index.html", "data/tmp/up-3", 5, 6},
                              {"data/artifacts/a/css/app.css", "", 0, 7}}};
  const std::string text = store::encodePlacementRecord(full);
  for (std::size_t n = 0; n <= text.size(); ++n) {
    SCOPED_TRACE(n);
    auto r = store::decodePlacementRecord(text.substr(0, n));
    if (!r) continue;
    EXPECT_EQ(r->Xid, full.Xid);
    EXPECT_TRUE(r->Folder.empty() || (r->Folder == full.Folder && r->NewFolder == full.NewFolder));
    ASSERT_LE(r->Staged.size(), full.Staged.size());
    EXPECT_TRUE(std::equal(r->Staged.begin(), r->Staged.end(), full.Staged.begin()));
    ASSERT_LE(r->Steps.size(), full.Steps.size());
    EXPECT_TRUE(std::equal(r->Steps.begin(), r->Steps.end(), full.Steps.begin()));
  }
  EXPECT_EQ(store::decodePlacementRecord(text), full);
}

TEST(PlacementRecord, Decode) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<PlacementRecord> want;
  };
  const Case cases[] = {
      // Journals outlive the process that wrote them: this is the form that
      // earlier versions left behind, and recovery must still read it.
      {"as previous versions wrote it",
       "quorvel placement journal\nxid\t77\nfolder\tdata/artifacts/x\t0\nstaged\tdata/tmp/up-2\n"
       "file\tdata/artifacts/x/index.html\tdata/tmp/up-1\t100\t200\nfile\tdata/artifacts/x/a\\tb\t\t0\t201\n",
       PlacementRecord{"77",
                       "data/artifacts/x",
                       false,
                       {"data/tmp/up-2"},
                       {{"data/artifacts/x/index.html", "data/tmp/up-1", 100, 200},
                        {"data/artifacts/x/a\tb", "", 0, 201}}}},
      {"empty", "", std::nullopt},
      {"not a journal", "some other file\nxid\t1\n", std::nullopt},
      {"the transaction not named yet", "quorvel placement journal\nfolder\td\t1\n", std::nullopt},
      {"the transaction's line cut off", "quorvel placement journal\nxid\t12", std::nullopt},
      {"a step with a broken inode number is not taken",
       "quorvel placement journal\nxid\t1\nfolder\td\t0\nfile\td/a\t\t0\t1x\nfile\td/b\t\t0\t2\n",
       PlacementRecord{"1", "d", false, {}, {{"d/b", "", 0, 2}}}},
      {"unknown lines are skipped",
       "quorvel placement journal\nxid\t1\nlater\tsomething\nfolder\td\t1\n",
       PlacementRecord{"1", "d", true, {}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(store::decodePlacementRecord(c.text), c.want);
  }
}

}  // namespace
