#include "foundation/replica_reads.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "foundation/database_answers.h"
#include "platform/log/log.h"

namespace foundation {

namespace {

namespace asio = pg::asio;
using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds kReplicaRest{5};
constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kNoPosition = -1;
// Changed keys whose change the replica has not replayed yet; past this
// many, they are folded into one position that every key waits for.
constexpr std::size_t kMaxMarks = 65536;
// Primary positions kept while the replica has not reached them; past this
// many, the one after the oldest goes (the lag then reads longer, never shorter).
constexpr std::size_t kMaxSamples = 1024;

// Positions as byte offsets into the WAL. The primary's insert position
// read after a commit lies past that commit's record; the replica's replay
// position is the end of the last record it has applied.
constexpr std::string_view kPrimaryPositionSQL = "SELECT (pg_current_wal_insert_lsn() - '0/0')::bigint";
// NULL on a server that is not replaying: it is not used.
constexpr std::string_view kReplayPositionSQL = "SELECT (pg_last_wal_replay_lsn() - '0/0')::bigint";

std::int64_t ticks(Clock::time_point t) { return t.time_since_epoch().count(); }

pg::asio::awaitable<std::expected<pg::Result, pg::Error>> runOn(pg::Pool& pool, std::string_view sql,
                                                                std::vector<pg::Param> params,
                                                                ReplicaReads::Batching batching) {
  if (batching == ReplicaReads::Batching::Pipelined) co_return co_await pool.runPipelined(sql, std::move(params));
  co_return co_await pool.run(sql, std::move(params));
}

}  // namespace

struct ReplicaReads::State {
  struct Mark {
    std::uint64_t seq = 0;                  // when it was made, in the order of marks
    std::int64_t position = kNoPosition;  // the primary position to wait for, once read
  };

  std::shared_ptr<pg::Pool> primary, replica;
  Clock::duration maxLag;
  Clock::duration probeEvery;

  // After a failure the replica is left alone for a while (steady clock, in
  // its ticks): an unreachable one would otherwise cost every lookup a
  // connection attempt before the primary is asked.
  std::atomic<std::int64_t> restUntil{0};
  // The replica holds at least what the primary had at this time.
  std::atomic<std::int64_t> freshAsOf{kNever};
  std::atomic<std::int64_t> nextProbe{0};
  std::atomic<bool> probing{false};
  std::atomic<bool> probeWanted{false};
  std::atomic<bool> failing{false};  // the last probe could not read the replica

  std::mutex mu;
  std::optional<asio::any_io_executor> executor;  // an event loop's, once a lookup has run
  std::uint64_t seq = 0;
  bool following = false;
  Mark floor;  // what every key waits for
  std::unordered_map<std::string, Mark> marks;
  std::int64_t replayed = kNoPosition;
  std::deque<std::pair<Clock::time_point, std::int64_t>> samples;  // primary positions, oldest first

  void rest() { restUntil.store(ticks(Clock::now() + kReplicaRest), std::memory_order_relaxed); }

  // Whether the replica may answer at all.
  bool usable() const {
    const auto now = ticks(Clock::now());
    if (now < restUntil.load(std::memory_order_relaxed)) return false;
    const auto fresh = freshAsOf.load(std::memory_order_relaxed);
    return fresh != kNever && now - fresh <= maxLag.count();
  }

  // Whether the replica has replayed the last announced change of `key`.
  bool replayedChangeOf(std::string_view key) {
    std::lock_guard lock(mu);
    if (!following || floor.position == kNoPosition || floor.position > replayed) return false;
    const auto it = marks.find(std::string(key));
    return it == marks.end() || (it->second.position != kNoPosition && it->second.position <= replayed);
  }

  // A probe's outcome: the primary was at `primaryAt` when asked at `asked`
  // (after every mark up to `seqAsked` was made), the replica then at `replay`.
  void record(Clock::time_point asked, std::int64_t primaryAt, std::uint64_t seqAsked, std::int64_t replay) {
    std::lock_guard lock(mu);
    samples.emplace_back(asked, primaryAt);
    if (samples.size() > kMaxSamples) samples.erase(samples.begin() + 1);
    if (floor.position == kNoPosition && floor.seq <= seqAsked) floor.position = primaryAt;
    replayed = replay;
    // The newest position reached tells how current the replica is; older ones are of no more use.
    auto reached = samples.end();
    for (auto it = samples.begin(); it != samples.end() && it->second <= replayed; ++it) reached = it;
    if (reached == samples.end()) {
      freshAsOf.store(kNever, std::memory_order_relaxed);
    } else {
      freshAsOf.store(ticks(reached->first), std::memory_order_relaxed);
      samples.erase(samples.begin(), reached);
    }
    for (auto it = marks.begin(); it != marks.end();) {
      Mark& m = it->second;
      if (m.position == kNoPosition && m.seq <= seqAsked) m.position = primaryAt;
      if (m.position != kNoPosition && m.position <= replayed)
        it = marks.erase(it);
      else
        ++it;
    }
  }
};

namespace {

asio::awaitable<void> probeOnce(const std::shared_ptr<ReplicaReads::State>& s) {
  std::uint64_t seqAsked = 0;
  {
    std::lock_guard lock(s->mu);
    seqAsked = s->seq;
  }
  const auto asked = Clock::now();
  auto primaryAt = co_await s->primary->run(kPrimaryPositionSQL, {});
  if (!primaryAt || primaryAt->rows() != 1 || primaryAt->isNull(0, 0)) co_return;
  auto replay = co_await s->replica->run(kReplayPositionSQL, {});
  if (s->failing.exchange(!replay, std::memory_order_relaxed) != !replay && faultAnswers().LogEvents)
    logging::line(replay ? std::string("warning: read replica used again")
                         : "warning: read replica failing: " + replay.error().message);
  if (!replay)
    s->rest();
  else if (replay->rows() == 1 && !replay->isNull(0, 0))
    s->record(asked, primaryAt->int64(0, 0), seqAsked, replay->int64(0, 0));
  else
    s->freshAsOf.store(kNever, std::memory_order_relaxed);
}

// One probe at a time; one asked for while it runs follows it.
asio::awaitable<void> probe(std::shared_ptr<ReplicaReads::State> s) {
  for (;;) {
    s->probeWanted.store(false, std::memory_order_relaxed);
    co_await probeOnce(s);
    s->probing.store(false, std::memory_order_seq_cst);
    if (!s->probeWanted.load(std::memory_order_seq_cst) || s->probing.exchange(true, std::memory_order_seq_cst))
      co_return;
  }
}

void startProbe(const std::shared_ptr<ReplicaReads::State>& s, const asio::any_io_executor& ex) {
  s->probeWanted.store(true, std::memory_order_seq_cst);
  if (s->probing.exchange(true, std::memory_order_seq_cst)) return;
  s->nextProbe.store(ticks(Clock::now() + s->probeEvery), std::memory_order_relaxed);
  asio::co_spawn(ex, probe(s), asio::detached);
}

// Starts a probe on the caller's loop when one is due; the loop is also
// where announced changes start theirs.
asio::awaitable<void> probeWhenDue(const std::shared_ptr<ReplicaReads::State>& s) {
  if (ticks(Clock::now()) < s->nextProbe.load(std::memory_order_relaxed)) co_return;
  const auto ex = co_await asio::this_coro::executor;
  {
    std::lock_guard lock(s->mu);
    if (!s->executor) s->executor = ex;
  }
  startProbe(s, ex);
}

// After an announcement: the sooner a primary position is read, the less
// the key waits beyond its own change.
void probeSoon(const std::shared_ptr<ReplicaReads::State>& s) {
  std::optional<asio::any_io_executor> ex;
  {
    std::lock_guard lock(s->mu);
    ex = s->executor;
  }
  if (ex) startProbe(s, *ex);
}

}  // namespace

ReplicaReads::ReplicaReads(std::shared_ptr<pg::Pool> primary, std::shared_ptr<pg::Pool> replica,
                           std::chrono::seconds maxLag)
    : s_(std::make_shared<State>()) {
  s_->primary = std::move(primary);
  s_->replica = std::move(replica);
  s_->maxLag = maxLag;
  // Often enough that a current replica reads well within the bound.
  s_->probeEvery = std::min<Clock::duration>(std::chrono::milliseconds(500), s_->maxLag / 4);
}

ReplicaReads::~ReplicaReads() = default;

pg::asio::awaitable<std::expected<pg::Result, pg::Error>> ReplicaReads::lookup(std::string_view sql,
                                                                               std::vector<pg::Param> params,
                                                                               const Found& found, Batching batching) {
  auto a = co_await lookupFrom(sql, std::move(params), found, batching);
  if (!a) co_return std::unexpected(a.error());
  co_return std::move(a->result);
}

pg::asio::awaitable<std::expected<ReplicaReads::Answer, pg::Error>> ReplicaReads::lookupFrom(
    std::string_view sql, std::vector<pg::Param> params, const Found& found, Batching batching) {
  const std::shared_ptr<State> s = s_;
  if (s->replica) {
    co_await probeWhenDue(s);
    if (s->usable()) {
      auto r = co_await runOn(*s->replica, sql, params, batching);
      if (r && found(*r)) co_return Answer{std::move(*r), false};
      if (!r) s->rest();
    }
  }
  auto r = co_await runOn(*s->primary, sql, std::move(params), batching);
  if (!r) co_return std::unexpected(r.error());
  co_return Answer{std::move(*r), true};
}

pg::asio::awaitable<std::expected<ReplicaReads::Answer, pg::Error>> ReplicaReads::lookupFrom(
    std::string_view sql, std::vector<pg::Param> params, const Found& found, Batching batching, std::string_view key) {
  const std::shared_ptr<State> s = s_;
  if (s->replica) {
    co_await probeWhenDue(s);
    // Decided before the query: what the replica had replayed then, its snapshot holds.
    if (s->usable() && s->replayedChangeOf(key)) {
      auto r = co_await runOn(*s->replica, sql, params, batching);
      if (r && found(*r)) co_return Answer{std::move(*r), true};
      if (!r) s->rest();
    }
  }
  auto r = co_await runOn(*s->primary, sql, std::move(params), batching);
  if (!r) co_return std::unexpected(r.error());
  co_return Answer{std::move(*r), true};
}

void ReplicaReads::changed(std::string_view key) {
  if (!s_->replica) return;
  {
    std::lock_guard lock(s_->mu);
    const State::Mark m{++s_->seq, kNoPosition};
    if (s_->marks.size() >= kMaxMarks) {
      s_->marks.clear();
      s_->floor = m;
    } else {
      s_->marks.insert_or_assign(std::string(key), m);
    }
  }
  probeSoon(s_);
}

void ReplicaReads::changesUnseen() {
  std::lock_guard lock(s_->mu);
  s_->following = false;
}

void ReplicaReads::changesFollowed() {
  if (!s_->replica) return;
  {
    std::lock_guard lock(s_->mu);
    s_->following = true;
    // What changed while unseen is waited for as a change of every key,
    // which also covers every mark made before.
    s_->floor = State::Mark{++s_->seq, kNoPosition};
    s_->marks.clear();
  }
  probeSoon(s_);
}

}  // namespace foundation
