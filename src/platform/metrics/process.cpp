/*
 * Registers a collector that reads the kernel's /proc files anew at each scrape and turns them
 * into process metrics. Values that stay fixed while the process runs (tick rate, page size, boot
 * time) are read once at registration and captured by value.
 */
#include "platform/metrics/process.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/metrics/registry.h"

namespace metrics {

namespace {

// The fields of /proc/self/stat after the command name, which may hold blanks.
std::vector<std::string> statFields() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> fields;
  // The last parenthesis is searched for because the command name may itself contain some: in "7
  // (a) b) S 1" the fields start at "S".
  const auto close = text.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream rest(text.substr(close + 1));
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;  // fields[0] is field 3 (state)
}

double bootTime() {
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("btime ")) return std::stod(line.substr(6));
  return 0;
}

double openFds() {
  std::error_code ec;
  double n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
  // The directory iterator holds a descriptor of its own, which appears in the listing.
  return n > 0 ? n - 1 : 0;  // less the one that lists them
}

}  // namespace

void addProcessCollector() {
  describe("process_cpu_seconds_total", Kind::Counter, "User and system CPU time spent in seconds.");
  describe("process_resident_memory_bytes", Kind::Gauge, "Resident memory size in bytes.");
  describe("process_open_fds", Kind::Gauge, "Number of open file descriptors.");
  describe("process_start_time_seconds", Kind::Gauge, "Start time of the process since unix epoch in seconds.");
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  const double boot = bootTime();
  addCollector([=](GaugeWriter& w) {
    // The index is the field number less 3, so field 14 is f[11] and field 24 is f[21], which is
    // why at least 22 entries are needed.
    const auto f = statFields();
    // utime, stime: fields 14, 15; starttime: 22; rss (pages): 24.
    if (f.size() > 21) {
      w.sample("process_cpu_seconds_total", (std::stod(f[11]) + std::stod(f[12])) / ticks);
      // The start is counted in ticks since boot: at 100 ticks a second, 5000 means 50 seconds
      // after boot.
      w.sample("process_start_time_seconds", boot + std::stod(f[19]) / ticks);
      w.sample("process_resident_memory_bytes", std::stod(f[21]) * page);
    }
    w.sample("process_open_fds", openFds());
  });
}

}  // namespace metrics
