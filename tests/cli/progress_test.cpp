/*
 * Checks the texts shown during a transfer: byte counts, durations, the one-line progress bar, and
 * what the writer sends to a terminal or to a plain stream. The formatting functions are compared
 * by return value, the writer by the exact bytes it leaves in a memory stream.
 */
#include "cli/progress.h"

#include <gtest/gtest.h>
#include <cstdio>

namespace {

TEST(Progress, Bytes) {
  struct Case {
    std::uint64_t n;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.00 KiB"},
      {1536, "1.50 KiB"},
      {10 * 1024, "10.0 KiB"},
      {100 * 1024, "100 KiB"},
      {1024 * 1024, "1.00 MiB"},
      {5ull << 30, "5.00 GiB"},
      {3ull << 40, "3.00 TiB"},
  };
  // From KiB up, three significant digits are kept: 1.50, 10.0, 100.
  for (const auto& c : cases) EXPECT_EQ(cli::formatBytes(c.n), c.text) << c.n;
}

TEST(Progress, Durations) {
  struct Case {
    double s;
    const char* text;
  } cases[] = {{0, "0:00"},       {7.4, "0:07"}, {59.6, "1:00"},      {754, "12:34"},
               {3723, "1:02:03"}, {-1, "--:--"}, {1.0 / 0.0, "--:--"}};
  // Seconds are rounded before they are split, so 59.6 becomes 1:00 and not 0:60; negative and
  // infinite values have no time to show.
  for (const auto& c : cases) EXPECT_EQ(cli::formatDuration(c.s), c.text) << c.s;
}

TEST(Progress, TransferLineFillsTheWidth) {
  // 512 KiB in 2.0 seconds is 256 KiB/s, and the other 512 KiB at that rate take 2 more seconds.
  cli::TransferState s{512 * 1024, 1024 * 1024, 3, 10, 2.0};
  const std::string line = cli::transferLine(s, 80);
  EXPECT_EQ(line.size(), 80u);
  EXPECT_NE(line.find("512 KiB/1.00 MiB"), std::string::npos) << line;
  EXPECT_NE(line.find("3/10 files"), std::string::npos) << line;
  EXPECT_NE(line.find("256 KiB/s"), std::string::npos) << line;
  EXPECT_NE(line.find("0:02 left"), std::string::npos) << line;
  // Half done: half the bar.
  const auto open = line.find('['), close = line.find(']');
  const std::string bar = line.substr(open + 1, close - open - 1);
  EXPECT_EQ(std::count(bar.begin(), bar.end(), '#'), static_cast<long>(bar.size() / 2));

  // Finished: the time taken instead of the time left; a narrow terminal
  // still gets a bar.
  s.Done = s.Total;
  const std::string done = cli::transferLine(s, 20);
  EXPECT_NE(done.find("[##########]"), std::string::npos) << done;
  EXPECT_EQ(done.find("left"), std::string::npos) << done;
}

TEST(Progress, PlainOutputHasOnlyLines) {
  char* buf = nullptr;
  std::size_t len = 0;
  // buf and len are reliable only after a flush or fclose, and the caller frees the buffer.
  std::FILE* out = ::open_memstream(&buf, &len);
  {
    // The inner scope destroys the Progress before its stream is closed.
    cli::Progress p(out, /*terminal=*/false);
    p.redraw("drawn", true);
    p.line("one");
    p.keep();
  }
  std::fclose(out);
  EXPECT_EQ(std::string(buf, len), "one\n");
  std::free(buf);

  out = ::open_memstream(&buf, &len);
  {
    cli::Progress p(out, /*terminal=*/true);
    p.redraw("a", true);
    p.redraw("b");  // within 100 ms of the last: skipped
    p.line("kept");
    p.redraw("c", true);
    p.keep();
  }
  std::fclose(out);
  // line() first wipes the drawn text with CR and the erase sequence; keep() ends the last drawing
  // with a line feed so that it stays visible.
  EXPECT_EQ(std::string(buf, len), "\ra\x1b[K\r\x1b[Kkept\n\rc\x1b[K\n");
  std::free(buf);
}

}  // namespace
