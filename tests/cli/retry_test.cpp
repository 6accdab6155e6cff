/*
 * Checks the retry loop without real waiting: a script supplies the result of each attempt and a
 * callback records the waits instead of sleeping.
 */
#include "cli/retry.h"

#include <gtest/gtest.h>

namespace {

using cli::NetError;
using Result = std::expected<int, NetError>;
using std::chrono::milliseconds;

// What one scripted run did: the waits asked for, the attempts made and the final result.
struct Run {
  std::vector<milliseconds> slept;
  int attempts = 0;
  Result result;
};

// Plays `script` (one result per attempt) through withRetries.
Run play(std::vector<Result> script) {
  Run r;
  // at() throws if the loop tries more often than the script has results.
  r.result = cli::withRetries([&]() -> Result { return script.at(static_cast<std::size_t>(r.attempts++)); },
                              cli::kBackoff, [](const NetError&, milliseconds) {},
                              [&](milliseconds w) { r.slept.push_back(w); });
  return r;
}

// The flag tells whether another attempt may help.
const Result kDown = std::unexpected(NetError{"refused", true});
const Result kBad = std::unexpected(NetError{"bad URL", false});

TEST(Retry, GivesUpAfterTheWaitsWithTheLastError) {
  auto r = play({kDown, kDown, kDown, kDown, Result(1)});
  // The first attempt plus one after each of three waits; the success in fifth place is not
  // reached.
  EXPECT_EQ(r.attempts, 4);
  EXPECT_EQ(r.slept, (std::vector<milliseconds>{milliseconds(200), milliseconds(500), milliseconds(1000)}));
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().Message, "refused");
}

TEST(Retry, StopsAtSuccessOrAFailureThatWouldRepeat) {
  auto ok = play({kDown, kDown, Result(7)});
  EXPECT_EQ(ok.attempts, 3);
  ASSERT_TRUE(ok.result);
  EXPECT_EQ(*ok.result, 7);

  auto bad = play({kBad, Result(1)});
  EXPECT_EQ(bad.attempts, 1);
  EXPECT_TRUE(bad.slept.empty());
  EXPECT_FALSE(bad.result);
}

}  // namespace
