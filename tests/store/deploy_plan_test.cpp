/*
 * Tests how a deploy is planned from rows held in memory: which files form the new set, where each
 * one comes from, and what is counted or refused. A table drives most of it: each case fills the
 * planner's input, check() runs the planner, and the outcome is compared with either an expected
 * plan or an expected refusal. Cases that break two rules at once pin the order in which refusals
 * are told. A second table covers the question whether a deploy changes anything.
 */
#include "store/deploy_plan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using store::DeployFile;
using store::FileOrigin;
using store::Manifest;
using store::StoredRow;
using store::StoredRows;
using store::StoreErrc;

// The cases depend only on whether two hashes are equal, not on their content; an empty string
// stands for an unknown hash.
const std::string kH1(64, '1'), kH2(64, '2'), kH3(64, '3'), kH4(64, '4');

DeployFile sent(std::string path, std::int64_t size, std::string hash, std::string tmp) {
  return DeployFile{std::move(path), size, "text/plain", std::move(hash), std::move(tmp)};
}

// The type differs from the one sent() gives, so a case that expects "same" also shows that the
// type plays no part in sharing stored bytes.
StoredRow row(std::int64_t size, std::string hash) { return StoredRow{size, "text/html", std::move(hash)}; }

// "path size origin tmp" for each file of the new set, in its order.
std::vector<std::string> described(const store::NewSet& set) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < set.Files.size(); ++i) {
    const auto& f = set.Files[i];
    // Origins runs parallel to Files: entry i tells where file i comes from.
    const char* origin = set.Origins[i] == FileOrigin::Staged      ? "staged"
                         : set.Origins[i] == FileOrigin::TakenOver ? "taken"
                                                                   : "same";
    out.push_back(f.Path + " " + std::to_string(f.Size) + " " + origin + (f.Tmp.empty() ? "" : " " + f.Tmp));
  }
  return out;
}

struct Want {
  // Sent files come first, each at the place where its path was first sent, then the files taken
  // over.
  std::vector<std::string> Files;
  std::vector<std::string> Superseded = {};
  // Uploaded counts the sent files in the set, including those that share stored bytes but not
  // superseded ones; Reused counts files taken over, Removed the current paths absent from the new
  // set. Bytes sums the new set, CurrentBytes the current one. With d (8 bytes) sent, a (1) and b
  // (2) taken over and c (4) dropped, the five are 1, 2, 1, 11 and 7.
  std::int64_t Uploaded = 0, Reused = 0, Removed = 0, Bytes = 0, CurrentBytes = 0;
};

// Every field is compared, so one left at its default asserts that the error carries nothing
// there: a TooManyFiles refusal must have both quota numbers at 0.
struct Refusal {
  StoreErrc Code;
  std::vector<std::string> Missing = {};
  std::string Path = {};
  std::int64_t Limit = 0;                   // TooManyFiles
  // QuotaUsed is the total the deploy would lead to, not the usage before it: 100 used, less 30
  // for the current set, plus 81 new gives 151 against a limit of 150.
  std::int64_t QuotaUsed = 0, QuotaLimit = 0;  // Quota
};

// The table uses designated initializers, which must follow the order of declaration, so moving a
// field here breaks cases that name it.
struct Case {
  const char* name;
  std::vector<DeployFile> Sent;
  StoredRows Current = {};
  std::optional<Manifest> Wanted = {};
  std::optional<StoredRows> Restored = {};  // a restore of this kept set
  std::int64_t MaxFiles = 10;
  // One case leans on this default limit: its files of 500 and 600 bytes exceed 1000, so its path
  // conflict breaks the quota as well. With a limit of 1100 or more it would still pass but no
  // longer test which refusal comes first.
  std::int64_t QuotaUsed = 0, QuotaLimit = 1000;
  // Each case sets exactly one of want and refused: check() looks at refused first and otherwise
  // dereferences want.
  std::optional<Want> want = {};
  std::optional<Refusal> refused = {};
};

// One case; a failed assertion ends only this case.
void check(const Case& c) {
  store::DeployPlanInput in;
  in.Sent = c.Sent;
  in.Current = &c.Current;
  // A restore takes its files from the kept set, a plain deploy from the current one. Current
  // stays the set being replaced in both, so removals and the quota credit are counted against it.
  in.Source = c.Restored ? &*c.Restored : &c.Current;
  in.Restore = c.Restored.has_value();
  in.Wanted = c.Wanted ? &*c.Wanted : nullptr;
  in.MaxFiles = c.MaxFiles;
  in.QuotaUsed = c.QuotaUsed;
  in.QuotaLimit = c.QuotaLimit;
  const auto got = store::planDeploy(in);
  if (c.refused) {
    // The message is built only when the assertion fails, which is when a plan exists, so *got is
    // valid there.
    ASSERT_FALSE(got.has_value()) << "planned " << testing::PrintToString(described(*got));
    const auto& e = got.error();
    EXPECT_EQ(e.Code, c.refused->Code);
    EXPECT_EQ(e.Missing, c.refused->Missing);
    EXPECT_EQ(e.Path, c.refused->Path);
    EXPECT_EQ(e.Limit, c.refused->Limit);
    EXPECT_EQ(e.Quota.Used, c.refused->QuotaUsed);
    EXPECT_EQ(e.Quota.Limit, c.refused->QuotaLimit);
    return;
  }
  ASSERT_TRUE(got.has_value()) << "refused with code " << static_cast<int>(got.error().Code);
  const Want& w = *c.want;
  EXPECT_EQ(described(*got), w.Files);
  EXPECT_EQ(got->Superseded, w.Superseded);
  EXPECT_EQ(got->Uploaded, w.Uploaded);
  EXPECT_EQ(got->Reused, w.Reused);
  EXPECT_EQ(got->Removed, w.Removed);
  EXPECT_EQ(got->Bytes, w.Bytes);
  EXPECT_EQ(got->CurrentBytes, w.CurrentBytes);
}

TEST(PlanDeploy, Table) {
  // Refusals are told in the order missing files, file limit, path conflict, quota. A conflict
  // names the path that comes later in the new set: "a/b" when "a" is sent before it, but "a" when
  // that is taken over behind a sent "a/b". The first restore passes although its usage of 7 is
  // already above the limit of 5, because 7 - 7 + 5 = 5 and a limit may be reached exactly.
  const Case cases[] = {
      {.name = "a new artifact holds the files sent",
       .Sent = {sent("index.html", 10, kH1, "t1"), sent("css/site.css", 5, kH2, "t2")},
       .want = Want{{"index.html 10 staged t1", "css/site.css 5 staged t2"}, {}, 2, 0, 0, 15, 0}},
      {.name = "a path sent twice keeps its first place and the later file",
       .Sent = {sent("a", 1, kH1, "t1"), sent("b", 2, kH2, "t2"), sent("a", 3, kH3, "t3")},
       .want = Want{{"a 3 staged t3", "b 2 staged t2"}, {"t1"}, 2, 0, 0, 5, 0}},
      {.name = "without a manifest the stored files not sent are removed",
       .Sent = {sent("a", 4, kH4, "t1")},
       .Current = {{"a", row(9, kH1)}, {"b", row(7, kH2)}, {"c", row(1, kH3)}},
       .want = Want{{"a 4 staged t1"}, {}, 1, 0, 2, 4, 17}},
      {.name = "a manifest takes over the stored files whose hash it names",
       .Sent = {sent("d", 8, kH4, "t1")},
       .Current = {{"a", row(1, kH1)}, {"b", row(2, kH2)}, {"c", row(4, kH3)}},
       .Wanted = Manifest{{"a", kH1}, {"b", kH2}, {"d", kH4}},
       .want = Want{{"d 8 staged t1", "a 1 taken", "b 2 taken"}, {}, 1, 2, 1, 11, 7}},
      {.name = "a manifest path that is sent is not taken over",
       .Sent = {sent("a", 5, kH4, "t1")},
       .Current = {{"a", row(1, kH1)}},
       .Wanted = Manifest{{"a", kH4}},
       .want = Want{{"a 5 staged t1"}, {}, 1, 0, 0, 5, 1}},
      {.name = "manifest paths neither sent nor stored with their hash are missing, in path order",
       .Sent = {sent("x", 1, kH1, "t1")},
       .Current = {{"a", row(1, kH1)}, {"b", row(2, kH2)}},
       .Wanted = Manifest{{"z", kH1}, {"a", kH1}, {"b", kH3}, {"x", kH1}, {"c", kH2}},
       .refused = Refusal{StoreErrc::Missing, {"b", "c", "z"}}},
      {.name = "a stored file without a known hash is missing, not taken over",
       .Sent = {},
       .Current = {{"a", row(1, "")}},
       .Wanted = Manifest{{"a", kH1}},
       .refused = Refusal{StoreErrc::Missing, {"a"}}},
      {.name = "a file sent with the stored hash and size shares the stored bytes",
       .Sent = {sent("a", 1, kH1, "t1"), sent("b", 3, kH2, "t2"), sent("c", 4, "", "t3"), sent("d", 5, kH4, "t4")},
       .Current = {{"a", row(1, kH1)}, {"b", row(2, kH2)}, {"c", row(4, "")}, {"d", row(5, kH3)}},
       .want = Want{{"a 1 same t1", "b 3 staged t2", "c 4 staged t3", "d 5 staged t4"}, {}, 4, 0, 0, 13, 12}},
      {.name = "a restore takes over the whole kept set and credits the current one",
       .Sent = {},
       .Current = {{"a", row(1, kH1)}, {"gone", row(6, kH2)}},
       .Restored = StoredRows{{"a", row(2, kH3)}, {"old", row(3, kH4)}},
       .QuotaUsed = 7, .QuotaLimit = 5,
       .want = Want{{"a 2 taken", "old 3 taken"}, {}, 0, 2, 1, 5, 7}},
      {.name = "a restore ignores a manifest and never shares sent bytes",
       .Sent = {},
       .Current = {{"a", row(1, kH1)}},
       .Wanted = Manifest{{"zzz", kH1}},
       .Restored = StoredRows{{"a", row(1, kH1)}},
       .want = Want{{"a 1 taken"}, {}, 0, 1, 0, 1, 1}},
      {.name = "the file limit is reached exactly",
       .Sent = {sent("a", 1, kH1, "t1"), sent("b", 1, kH1, "t2")},
       .MaxFiles = 2,
       .want = Want{{"a 1 staged t1", "b 1 staged t2"}, {}, 2, 0, 0, 2, 0}},
      {.name = "one file past the limit, counting the sent paths once",
       .Sent = {sent("a", 1, kH1, "t1"), sent("a", 1, kH1, "t2"), sent("b", 1, kH1, "t3"), sent("c", 1, kH1, "t4")},
       .MaxFiles = 2,
       .refused = Refusal{StoreErrc::TooManyFiles, {}, {}, 2}},
      {.name = "files taken over count toward the limit",
       .Sent = {sent("c", 1, kH3, "t1")},
       .Current = {{"a", row(1, kH1)}, {"b", row(1, kH2)}},
       .Wanted = Manifest{{"a", kH1}, {"b", kH2}, {"c", kH3}},
       .MaxFiles = 2,
       .refused = Refusal{StoreErrc::TooManyFiles, {}, {}, 2}},
      {.name = "a file where another needs a folder conflicts",
       .Sent = {sent("a", 1, kH1, "t1"), sent("a/b", 1, kH2, "t2")},
       .refused = Refusal{StoreErrc::PathConflict, {}, "a/b"}},
      {.name = "a sent folder conflicts with a file taken over",
       .Sent = {sent("a/b", 1, kH2, "t1")},
       .Current = {{"a", row(1, kH1)}},
       .Wanted = Manifest{{"a", kH1}, {"a/b", kH2}},
       .refused = Refusal{StoreErrc::PathConflict, {}, "a"}},
      {.name = "the new set is counted in place of the current one, up to the quota",
       .Sent = {sent("a", 80, kH1, "t1")},
       .Current = {{"a", row(30, kH2)}},
       .QuotaUsed = 100, .QuotaLimit = 150,
       .want = Want{{"a 80 staged t1"}, {}, 1, 0, 0, 80, 30}},
      {.name = "one byte past the quota",
       .Sent = {sent("a", 81, kH1, "t1")},
       .Current = {{"a", row(30, kH2)}},
       .QuotaUsed = 100, .QuotaLimit = 150,
       .refused = Refusal{StoreErrc::Quota, {}, {}, 0, 151, 150}},
      {.name = "files taken over count toward the quota",
       .Sent = {sent("b", 10, kH2, "t1")},
       .Current = {{"a", row(50, kH1)}},
       .Wanted = Manifest{{"a", kH1}, {"b", kH2}},
       .QuotaUsed = 50, .QuotaLimit = 59,
       .refused = Refusal{StoreErrc::Quota, {}, {}, 0, 60, 59}},
      {.name = "missing files are told before the file limit",
       .Sent = {sent("a", 1, kH1, "t1"), sent("b", 1, kH1, "t2")},
       .Current = {},
       .Wanted = Manifest{{"a", kH1}, {"b", kH1}, {"c", kH1}},
       .MaxFiles = 1,
       .refused = Refusal{StoreErrc::Missing, {"c"}}},
      {.name = "the file limit is told before a conflict",
       .Sent = {sent("a", 1, kH1, "t1"), sent("a/b", 1, kH1, "t2")},
       .MaxFiles = 1,
       .refused = Refusal{StoreErrc::TooManyFiles, {}, {}, 1}},
      {.name = "a conflict is told before the quota",
       .Sent = {sent("a", 500, kH1, "t1"), sent("a/b", 600, kH1, "t2")},
       .refused = Refusal{StoreErrc::PathConflict, {}, "a/b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

// Null Current reads as an empty set (a new artifact): nothing is removed or credited.
TEST(PlanDeploy, NoCurrentRowsMeansAnEmptyCurrentSet) {
  store::DeployPlanInput in;
  in.MaxFiles = 1;
  // Even a quota of 0 admits the empty set, which adds no bytes.
  in.QuotaLimit = 0;
  const auto got = store::planDeploy(in);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->Files.empty());
  EXPECT_EQ(got->Removed, 0);
}

}  // namespace

// A deploy is unchanged only when every path of the current set is there
// with the same known hash, and nothing else is.
TEST(SameAsCurrent, Table) {
  const StoredRows current{{"a.html", row(1, kH1)}, {"b.css", row(2, kH2)}};
  struct Case {
    const char* name;
    std::vector<DeployFile> next;
    StoredRows current;
    bool same;
  };
  // The first case lists the files in another order than the rows and gives just one of them a
  // Tmp, and neither matters. Two empty hashes do not count as equal, because both are unknown.
  // Two empty sets are not the same either, so a deploy with nothing stored yet is never reported
  // as unchanged.
  const std::vector<Case> cases = {
      {"same paths and hashes", {sent("b.css", 2, kH2, ""), sent("a.html", 1, kH1, "t1")}, current, true},
      {"one hash differs", {sent("a.html", 1, kH1, ""), sent("b.css", 2, kH3, "")}, current, false},
      {"one path fewer", {sent("a.html", 1, kH1, "")}, current, false},
      {"one path more", {sent("a.html", 1, kH1, ""), sent("b.css", 2, kH2, ""), sent("c", 1, kH4, "")}, current, false},
      {"a path renamed", {sent("a.html", 1, kH1, ""), sent("B.css", 2, kH2, "")}, current, false},
      {"stored hash unknown", {sent("a.html", 1, "", "")}, StoredRows{{"a.html", row(1, "")}}, false},
      {"nothing stored yet", {}, StoredRows{}, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(store::sameAsCurrent(tc.next, tc.current), tc.same);
  }
}
