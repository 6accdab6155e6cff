/*
 * Tallies served requests and bytes in memory, one shard per thread, and carries the sums to
 * PostgreSQL in batches. count() touches only the calling thread's shard, so request threads never
 * wait for each other there, just briefly for a flush. flush() empties the shards one by one,
 * merges them by artifact and day, and sends a single upsert. trafficDays() and apiTraffic() read
 * the table alone, so counts not yet flushed are missing from their answers.
 */
#include "store/traffic.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "foundation/database_answers.h"
#include "foundation/http_util.h"
#include "platform/text/json.h"
#include "store/artifacts.h"

namespace store {

namespace {

struct Counts {
  std::uint64_t requests = 0;
  std::uint64_t bytes = 0;
};

// is_transparent here, together with equal_to<> in the map, lets find() take a string_view without
// building a std::string.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using ById = std::unordered_map<std::string, Counts, TextHash, std::equal_to<>>;

// UTC day number → artifact id → counts; one per thread, its lock taken by
// that thread and by a flush.
struct Shard {
  std::mutex mu;
  std::map<std::int64_t, ById> counts;
};

// Guards the list of shards, not their counts, which each shard's own mu guards. No code here
// holds both locks at once, so they need no order.
std::mutex gShardsMu;
std::vector<std::unique_ptr<Shard>>& shards() {
  static auto* all = new std::vector<std::unique_ptr<Shard>>;  // kept for the process's life
  return *all;
}

// Registers a shard on the thread's first call. The list owns it, so counts of a thread that has
// ended still reach the next flush, and unique_ptr keeps its address fixed while the vector grows.
Shard& ownShard() {
  thread_local Shard* mine = nullptr;
  if (!mine) {
    std::lock_guard lock(gShardsMu);
    shards().push_back(std::make_unique<Shard>());
    mine = shards().back().get();
  }
  return *mine;
}

std::int64_t utcDay() {
  using namespace std::chrono;
  return floor<days>(system_clock::now()).time_since_epoch().count();
}

// Turns a day number back into a date: 0 gives 1970-01-01 and 31 gives 1970-02-01.
std::string dayText(std::int64_t day) {
  using namespace std::chrono;
  const year_month_day ymd{sys_days{days{day}}};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

// Ids of artifacts deleted meanwhile are left out by the join.
constexpr std::string_view kFlush =
    "WITH expired AS (DELETE FROM artifact_traffic WHERE day < (now() AT TIME ZONE 'UTC')::date - $5::int) "
    "INSERT INTO artifact_traffic (artifact_id, day, requests, bytes) "
    "SELECT a.id, t.day::date, t.requests::bigint, t.bytes::bigint "
    "FROM unnest($1::text[], $2::text[], $3::text[], $4::text[]) AS t(id, day, requests, bytes) "
    "JOIN artifacts a ON a.id = t.id::uuid "
    "ON CONFLICT (artifact_id, day) DO UPDATE SET requests = artifact_traffic.requests + EXCLUDED.requests, "
    "bytes = artifact_traffic.bytes + EXCLUDED.bytes";

}  // namespace

void Traffic::count(std::string_view id, std::uint64_t bytes) {
  Shard& s = ownShard();
  // The day is fixed when the request is counted, so a flush after midnight still credits the day
  // before.
  const std::int64_t day = utcDay();
  std::lock_guard lock(s.mu);
  ById& byId = s.counts[day];
  auto it = byId.find(id);
  if (it == byId.end()) it = byId.emplace(std::string(id), Counts{}).first;
  ++it->second.requests;
  it->second.bytes += bytes;
}

http::asio::awaitable<void> Traffic::flush() {
  std::map<std::pair<std::string, std::int64_t>, Counts> all;
  std::vector<Shard*> from;
  {
    // Copying the pointers lets the list's lock go before any shard is locked. They stay valid
    // because shards are never removed.
    std::lock_guard lock(gShardsMu);
    for (auto& s : shards()) from.push_back(s.get());
  }
  for (Shard* s : from) {
    std::map<std::int64_t, ById> taken;
    {
      std::lock_guard lock(s->mu);
      // Swapping takes the whole table at once, so the counting thread is held up only for a
      // moment and no lock is held across the co_await below.
      taken.swap(s->counts);
    }
    for (auto& [day, byId] : taken)
      for (auto& [id, c] : byId) {
        // Merging is required: ON CONFLICT DO UPDATE fails if one statement proposes the same row
        // twice. Two threads with 3 and 4 requests for one artifact and day become one row of 7.
        Counts& t = all[{id, day}];
        t.requests += c.requests;
        t.bytes += c.bytes;
      }
  }
  if (all.empty()) co_return;
  // Parallel arrays: index i in all four describes one row, which unnest puts together again. The
  // last parameter is 89, so today and the 89 days before it survive the deletion.
  std::vector<std::string> ids, days, requests, bytes;
  for (const auto& [k, c] : all) {
    ids.push_back(k.first);
    days.push_back(dayText(k.second));
    requests.push_back(std::to_string(c.requests));
    bytes.push_back(std::to_string(c.bytes));
  }
  (void)co_await ctx_.Pool->exec(kFlush, ids, days, requests, bytes, std::to_string(kTrafficDaysKept - 1));
}

http::asio::awaitable<std::expected<std::vector<TrafficDay>, pg::Error>> trafficDays(pg::Querier& q,
                                                                                     std::string_view id, int days) {
  auto rows = co_await q.query(
      "SELECT to_char(d, 'YYYY-MM-DD'), COALESCE(t.requests, 0), COALESCE(t.bytes, 0) "
      "FROM generate_series((now() AT TIME ZONE 'UTC')::date - ($2::int - 1), (now() AT TIME ZONE 'UTC')::date, "
      "interval '1 day') AS d LEFT JOIN artifact_traffic t ON t.artifact_id = $1::uuid AND t.day = d::date "
      "ORDER BY d",
      id, std::to_string(days));
  if (!rows) co_return std::unexpected(rows.error());
  std::vector<TrafficDay> out;
  while (rows->next()) out.push_back(TrafficDay{std::string(rows->text(0)), rows->int64(1), rows->int64(2)});
  co_return out;
}

http::asio::awaitable<void> Traffic::apiTraffic(http::Request& req, http::Response& res, const accounts::User& user) {
  int days = 30;
  if (auto given = req.queryParam("days")) {
    // At most two digits reach stoi, so it cannot throw. An empty value, "-5" or "100" becomes 0
    // and is answered with 400, while "07" counts as 7.
    const bool digits = !given->empty() && given->size() <= 2 && given->find_first_not_of("0123456789") == std::string::npos;
    days = digits ? std::stoi(*given) : 0;
    if (days < 1 || days > kTrafficDaysKept) {
      foundation::writeErr(res, 400, "days must be a whole number from 1 to 90");
      co_return;
    }
  }
  auto a = co_await ownedArtifact(ctx_, req, res, user.ID);
  if (!a) co_return;
  auto found = co_await trafficDays(*ctx_.Pool, a->ID, days);
  if (!found) {
    foundation::writeDatabaseError(res);
    co_return;
  }
  text::JsonWriter w;
  w.beginObject().key("days").beginArray();
  for (const auto& d : *found) {
    w.beginObject();
    w.key("date").string(d.Date);
    w.key("requests").integer(d.Requests);
    w.key("bytes").integer(d.Bytes);
    w.endObject();
  }
  w.endArray().endObject();
  foundation::writeJSON(res, 200, w);
}

}  // namespace store
