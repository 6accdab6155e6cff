/*
 * Turns byte counts, times and transfer states into text, and puts such text on the output stream.
 * The formatters hold no state. Progress remembers in drawn_ whether an unfinished line is on the
 * screen, so that a lasting line replaces it and keep can end it.
 */
#include "cli/progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

#include "cli/terminal.h"

namespace cli {

std::string formatBytes(std::uint64_t bytes) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double v = static_cast<double>(bytes) / 1024;
  std::size_t u = 0;
  // The second condition keeps the index inside kUnits: 2048 TiB stays in TiB.
  while (v >= 1024 && u + 1 < std::size(kUnits)) {
    v /= 1024;
    ++u;
  }
  char buf[32];
  // About three significant digits.
  std::snprintf(buf, sizeof buf, v < 10 ? "%.2f %s" : v < 100 ? "%.1f %s" : "%.0f %s", v, kUnits[u]);
  return buf;
}

std::string formatDuration(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0 || seconds > 360000) return "--:--";
  // Rounding comes before the split, so 59.6 seconds carries over to 1:00 instead of showing 0:60.
  const auto total = static_cast<long>(std::lround(seconds));
  char buf[32];
  if (total >= 3600) std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
  else std::snprintf(buf, sizeof buf, "%ld:%02ld", total / 60, total % 60);
  return buf;
}

std::string transferLine(const TransferState& s, std::size_t width) {
  const double rate = s.Elapsed > 0 ? static_cast<double>(s.Done) / s.Elapsed : 0;
  // Done may pass Total; the unsigned subtraction would then wrap around.
  const std::uint64_t left = s.Total > s.Done ? s.Total - s.Done : 0;
  std::string tail = "  " + formatBytes(s.Done) + "/" + formatBytes(s.Total) + "  " + std::to_string(s.FilesDone) + "/" +
                     std::to_string(s.FilesTotal) + " files  " + formatBytes(static_cast<std::uint64_t>(rate)) + "/s  ";
  tail += left == 0 ? formatDuration(s.Elapsed)
                    : (rate > 0 ? formatDuration(static_cast<double>(left) / rate) : "--:--") + " left";
  // The 2 is for the brackets: width 80 and a tail of 50 leave 28. The bar never goes below 10,
  // even if the line then exceeds the width.
  const std::size_t bar = width > tail.size() + 2 + 10 ? width - tail.size() - 2 : 10;
  const double fraction = s.Total > 0 ? std::min(1.0, static_cast<double>(s.Done) / static_cast<double>(s.Total)) : 1.0;
  const auto filled = static_cast<std::size_t>(fraction * static_cast<double>(bar));
  return "[" + std::string(filled, '#') + std::string(bar - filled, '.') + "]" + tail;
}

void Progress::redraw(const std::string& text, bool force) {
  if (!terminal_) return;
  const auto now = std::chrono::steady_clock::now();
  if (!force && drawn_ && now - last_ < std::chrono::milliseconds(100)) return;
  last_ = now;
  // The escape sequence erases what a longer previous line left behind.
  std::fprintf(out_, "\r%s\x1b[K", printable(text).c_str());
  std::fflush(out_);
  drawn_ = true;
}

void Progress::line(const std::string& text) {
  if (drawn_) std::fputs("\r\x1b[K", out_);
  drawn_ = false;
  // Lines name the folder's files and the service's texts.
  std::fprintf(out_, "%s\n", printable(text).c_str());
  std::fflush(out_);
}

void Progress::keep() {
  // Without a drawn line the newline would leave an empty one.
  if (!drawn_) return;
  std::fputc('\n', out_);
  std::fflush(out_);
  drawn_ = false;
}

}  // namespace cli
