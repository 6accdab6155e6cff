/*
 * Counts are kept in one shard per thread and merged into exposition text by scrape(). A thread
 * gets its shard on its first count, and the registry holds on to it after the thread ends, so
 * totals do not fall. The registry's lock guards the lists of shards, families and collectors,
 * while each shard's lock guards its maps; the two are not held together. Only described families
 * are printed, so a series needs a describe() call before it shows up in a scrape.
 */
#include "platform/metrics/registry.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace metrics {

namespace {

constexpr std::size_t kBuckets = std::size(kDurationBuckets);

struct Histogram {
  std::array<std::uint64_t, kBuckets> buckets{};  // not cumulative; summed into "le" at scrape
  std::uint64_t count = 0;
  double sum = 0;
};

// Together with equal_to<> this lets the maps be searched with a string_view, so a std::string is
// built only when a series is first seen.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

// One thread's series. Its lock is taken by its own thread on every count
// and by a scrape now and then: never by another event loop.
}  // namespace

// One thread's counts: its own thread and the scrape take the lock.
struct Shard {
  std::mutex mu;
  TextMap<std::uint64_t> counters;
  TextMap<TextMap<Histogram>> histograms;  // family, then labels
};

namespace {

struct Family {
  std::string name;
  Kind kind;
  std::string help;
};

struct Registry {
  std::mutex mu;
  std::vector<std::unique_ptr<Shard>> shards;  // kept for the process's life: counts outlive threads
  std::vector<Family> families;
  std::vector<Collector> collectors;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: threads may count while the process ends
  return *r;
}

// A plain pointer is enough, since shards are never freed. It is null until this thread's first
// count.
thread_local Shard* tShard = nullptr;
bool gEnabled = false;

Shard& ownShard() {
  if (!tShard) {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    r.shards.push_back(std::make_unique<Shard>());
    tShard = r.shards.back().get();
  }
  return *tShard;
}

// With no brace, find() gives npos and the whole text is the family.
std::string_view familyOf(std::string_view series) { return series.substr(0, series.find('{')); }

const char* kindName(Kind k) {
  switch (k) {
    case Kind::Counter: return "counter";
    case Kind::Gauge: return "gauge";
    case Kind::Histogram: return "histogram";
  }
  return "untyped";
}

// Double quotes stay as they are in HELP text, unlike in label values, which escapeLabel()
// handles.
std::string escapeHelp(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

void histogramLines(std::string& out, std::string_view family, std::string_view labels, const Histogram& h) {
  const std::string sep = labels.empty() ? "" : ",";
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < kBuckets; ++i) {
    // The format wants running totals: stored buckets 2, 1, 0 are printed as 2, 3, 3.
    cumulative += h.buckets[i];
    out.append(family).append("_bucket{").append(labels).append(sep).append("le=\"");
    out.append(formatValue(kDurationBuckets[i])).append("\"} ").append(std::to_string(cumulative)).append("\n");
  }
  // The last bucket prints the full count, which also covers values above the largest bound, held
  // in no stored bucket.
  out.append(family).append("_bucket{").append(labels).append(sep).append("le=\"+Inf\"} ");
  out.append(std::to_string(h.count)).append("\n");
  const std::string braces = labels.empty() ? "" : "{" + std::string(labels) + "}";
  out.append(family).append("_sum").append(braces).append(" ").append(formatValue(h.sum)).append("\n");
  out.append(family).append("_count").append(braces).append(" ").append(std::to_string(h.count)).append("\n");
}

}  // namespace

void enable() { gEnabled = true; }
bool enabled() { return gEnabled; }

void describe(std::string_view family, Kind kind, std::string_view help) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  // The first description of a family wins; a repeated one changes nothing, so callers may
  // describe it again.
  for (const auto& f : r.families)
    if (f.name == family) return;
  r.families.push_back(Family{std::string(family), kind, std::string(help)});
}

namespace {

// The caller must hold the shard's lock, here and in observeLocked().
void addLocked(Shard& s, std::string_view series, std::uint64_t n) {
  auto it = s.counters.find(series);
  if (it == s.counters.end()) it = s.counters.emplace(std::string(series), 0).first;
  it->second += n;
}

void observeLocked(Shard& s, std::string_view family, std::string_view labels, double value) {
  auto fam = s.histograms.find(family);
  if (fam == s.histograms.end()) fam = s.histograms.emplace(std::string(family), TextMap<Histogram>{}).first;
  auto it = fam->second.find(labels);
  if (it == fam->second.end()) it = fam->second.emplace(std::string(labels), Histogram{}).first;
  Histogram& h = it->second;
  // Finds the first bound that is not below the value, so bounds are inclusive: 0.005 and 0.003
  // both land in index 2 (0.005). A value of 12 passes all the bounds and raises just the count
  // and the sum.
  std::size_t i = 0;
  while (i < kBuckets && value > kDurationBuckets[i]) ++i;
  if (i < kBuckets) ++h.buckets[i];
  ++h.count;
  h.sum += value;
}

}  // namespace

void add(std::string_view series, std::uint64_t n) {
  if (!gEnabled) return;
  Shard& s = ownShard();
  std::lock_guard lock(s.mu);
  addLocked(s, series, n);
}

void observe(std::string_view family, std::string_view labels, double value) {
  if (!gEnabled) return;
  Shard& s = ownShard();
  std::lock_guard lock(s.mu);
  observeLocked(s, family, labels, value);
}

// The lock is held from here to the destructor. The mutex is not recursive, so while a Local is
// alive its thread must not call the free add() or observe(), create another Local or run
// scrape().
Local::Local() : shard_(gEnabled ? &ownShard() : nullptr) {
  if (shard_) shard_->mu.lock();
}
Local::~Local() {
  // Tests the pointer rather than the flag, so that the unlock matches what the constructor did.
  if (shard_) shard_->mu.unlock();
}
void Local::add(std::string_view series, std::uint64_t n) {
  if (shard_) addLocked(*shard_, series, n);
}
void Local::observe(std::string_view family, std::string_view labels, double value) {
  if (shard_) observeLocked(*shard_, family, labels, value);
}

void GaugeWriter::sample(std::string_view series, double value) {
  auto fam = familyOf(series);
  auto it = lines.find(fam);
  if (it == lines.end()) it = lines.emplace(std::string(fam), std::string()).first;
  it->second.append(series).append(" ").append(formatValue(value)).append("\n");
}

void addCollector(Collector c) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.collectors.push_back(std::move(c));
}

std::string scrape() {
  Registry& r = registry();
  std::vector<Family> families;
  std::vector<Collector> collectors;
  std::vector<Shard*> shards;
  {
    // Copies the lists and lets go of the lock, so a thread registering its shard waits only for
    // the copy and not for the summing below.
    std::lock_guard lock(r.mu);
    families = r.families;
    collectors = r.collectors;
    for (auto& s : r.shards) shards.push_back(s.get());
  }
  // Summed over the shards, ordered so that a family's series stay together.
  std::map<std::string, std::uint64_t, std::less<>> counters;
  std::map<std::string, std::map<std::string, Histogram>, std::less<>> histograms;
  for (Shard* s : shards) {
    // One shard is locked at a time, so each shard is consistent in itself, but the total is not a
    // snapshot of a single instant.
    std::lock_guard lock(s->mu);
    for (const auto& [k, v] : s->counters) counters[k] += v;
    for (const auto& [fam, byLabels] : s->histograms) {
      auto& into = histograms[fam];
      for (const auto& [labels, h] : byLabels) {
        Histogram& t = into[labels];
        for (std::size_t i = 0; i < kBuckets; ++i) t.buckets[i] += h.buckets[i];
        t.count += h.count;
        t.sum += h.sum;
      }
    }
  }
  GaugeWriter gauges;
  // Collectors run with no lock held, so they may count or describe. A family first described here
  // appears in the next scrape, because the list was copied above.
  for (const auto& c : collectors) c(gauges);

  std::string out;
  for (const auto& f : families) {
    out.append("# HELP ").append(f.name).append(" ").append(escapeHelp(f.help)).append("\n");
    out.append("# TYPE ").append(f.name).append(" ").append(kindName(f.kind)).append("\n");
    // Families can share a prefix, and '_' sorts before '{': "jobs_failed" lies between "jobs" and
    // "jobs{...}". The loop therefore walks the whole prefix range and the familyOf() test leaves
    // out the strangers.
    for (auto it = counters.lower_bound(f.name); it != counters.end() && it->first.starts_with(f.name); ++it)
      if (familyOf(it->first) == f.name)
        out.append(it->first).append(" ").append(std::to_string(it->second)).append("\n");
    if (auto h = histograms.find(f.name); h != histograms.end())
      for (const auto& [labels, hist] : h->second) histogramLines(out, f.name, labels, hist);
    if (auto g = gauges.lines.find(f.name); g != gauges.lines.end()) out.append(g->second);
  }
  return out;
}

std::string escapeLabel(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string formatValue(double v) {
  // Infinity and NaN are handled first because snprintf would spell them "inf" and "nan".
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (std::isnan(v)) return "NaN";
  // The limit keeps the cast within long long: 3.0 gives "3", while 1e15 and 0.25 go on to the
  // general form and give "1e+15" and "0.25".
  if (v == std::floor(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

void resetForTests() {
  Registry& r = registry();
  std::vector<Shard*> shards;
  {
    std::lock_guard lock(r.mu);
    r.families.clear();
    r.collectors.clear();
    for (auto& s : r.shards) shards.push_back(s.get());
  }
  // Shards are emptied but kept, since threads still hold pointers to them in tShard.
  for (Shard* s : shards) {
    std::lock_guard lock(s->mu);
    s->counters.clear();
    s->histograms.clear();
  }
}

}  // namespace metrics
