// The placement record's text form: what the encoder writes, the decoder
// reads back whole; what it refuses, and what a newer version may add.
#include "store/journal.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using store::PlacementRecord;
using store::PlacementStep;

// Encodes each record and decodes the text again, so a field that is dropped, swapped or wrongly
// escaped shows as a difference. The exact text is not checked, so a change made alike to both
// halves passes here and has to be caught by the handwritten texts of the Decode test.
TEST(PlacementRecord, RoundTrip) {
  struct Case {
    const char* name;
    PlacementRecord record;
  };
  // Tabs part the fields and newlines end the lines of the text form, so a name holding either
  // must be escaped, and so must the backslash itself. The field "\\t not a tab" is a backslash
  // followed by the letter t and must come back as those two characters, not as a tab.
  const Case cases[] = {
      {"a new folder", {"files", "artifacts/x", true, {{"tmp/3/up-1", "artifacts/x/index.html", ""}}}},
      {"a replaced file and a new one",
       {"files",
        "artifacts/0b8e2c1a-5d3f-4a7b-9c6e-1f2a3b4c5d6e",
        false,
        {{"tmp/7/up-1", "artifacts/0b8e2c1a-5d3f-4a7b-9c6e-1f2a3b4c5d6e/index.html", "tmp/7/kept-3"},
         {"tmp/7/up-2", "artifacts/0b8e2c1a-5d3f-4a7b-9c6e-1f2a3b4c5d6e/new.txt", ""}}}},
      {"one destination twice (a path sent twice)",
       {"files", "d", false, {{"t/up-1", "d/a", "t/kept-3"}, {"t/up-2", "d/a", ""}}}},
      {"separators and escapes inside fields",
       {"files",
        "d\tir\\",
        false,
        {{"tab\there", "d/x\ty\nz\\", "k\\n"}, {"\\t not a tab", "d/é ü 中.txt", "trailing\\"}}}},
      {"another kind, no steps", {"other", "artifacts/y", false, {}}},
      {"a tree swap",
       {"swap",
        "artifacts/y",
        false,
        {},
        {"tmp/4/tree-1", "tmp/4/held-2", "versions/y/3", false, true, {"versions/y/1", "versions/y/2"}, {"tmp/4/ar-5"},
         true}}},
      {"a preview's swap, escapes in its names",
       {"swap", "artifacts/y", false, {}, {"tmp/4/tree\t1", "tmp/4/held-2", "versions/y/4", true, false, {}, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = store::encodePlacementRecord(c.record);
    // The decoder returns an optional, and an empty one never equals a record, so a refused text
    // fails here too.
    EXPECT_EQ(store::decodePlacementRecord(text), c.record) << text;
  }
}

TEST(PlacementRecord, Decode) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<PlacementRecord> want;
  };
  // A move line needs three fields after its name. "move\tt/1\td/a" has two and is dropped, while
  // "move\tt/2\td/b\t" ends in a tab, so its third field is present but empty, which means no file
  // was kept. Losing one step this way does not refuse the record.
  const Case cases[] = {
      {"empty", "", std::nullopt},
      {"not a record", "some other text\nkind\tfiles\nfolder\td\t0\n", std::nullopt},
      {"no kind", "quorvel placement\nfolder\td\t1\n", std::nullopt},
      {"no folder", "quorvel placement\nkind\tfiles\n", std::nullopt},
      {"the last line cut off", "quorvel placement\nkind\tfiles\nfolder\td\t0", std::nullopt},
      {"a step with a missing field is not taken",
       "quorvel placement\nkind\tfiles\nfolder\td\t0\nmove\tt/1\td/a\nmove\tt/2\td/b\t\n",
       PlacementRecord{"files", "d", false, {{"t/2", "d/b", ""}}}},
      // What a newer version adds is skipped, so an older one still reads its steps.
      {"unknown lines are skipped",
       "quorvel placement\nkind\tfiles\nlater\tsomething\nfolder\td\t1\nmove\tt/1\td/a\tt/k\textra\n",
       PlacementRecord{"files", "d", true, {{"t/1", "d/a", "t/k"}}}},
      // A swap written before the kept version was linked ahead of the commit.
      {"a swap line without its last field",
       "quorvel placement\nkind\tswap\nfolder\td\t0\nswap\tt/n\tt/h\tv/1\t0\t1\n",
       PlacementRecord{"swap", "d", false, {}, {"t/n", "t/h", "v/1", false, true, {}, {}, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(store::decodePlacementRecord(c.text), c.want);
  }
}

}  // namespace
