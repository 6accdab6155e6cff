// What the command shows while it works, on standard error: on a terminal
// one line redrawn in place (hashing, then a bar with bytes, files, rate and
// time left); elsewhere plain lines, one per step.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace cli {

// 0 B, 1023 B, 1.0 KiB, 12.3 MiB, 1.50 GiB.
std::string formatBytes(std::uint64_t bytes);
// m:ss below an hour, h:mm:ss above; --:-- when unknown.
std::string formatDuration(double seconds);

struct TransferState {
  std::uint64_t Done = 0;
  std::uint64_t Total = 0;
  std::size_t FilesDone = 0;
  std::size_t FilesTotal = 0;
  double Elapsed = 0;  // seconds
};

// "[#####.....]  1.2 MiB/4.0 MiB  3/10 files  1.1 MiB/s  0:03 left", with
// the bar filling what `width` leaves.
std::string transferLine(const TransferState& s, std::size_t width);

class Progress {
 public:
  Progress(std::FILE* out, bool terminal) : out_(out), terminal_(terminal) {}
  bool terminal() const { return terminal_; }

  // A line redrawn in place on a terminal (at most ten times a second
  // unless `force`); nothing elsewhere.
  void redraw(const std::string& line, bool force = false);
  // A line that stays: replaces the one drawn in place.
  void line(const std::string& text);
  // Ends the line drawn in place, keeping it on the screen.
  void keep();

 private:
  std::FILE* out_;
  bool terminal_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace cli
