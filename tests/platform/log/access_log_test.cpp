#include "platform/log/access_log.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

fs::path tempDir() {
  auto d = fs::temp_directory_path() / ("access-log-test-" + std::to_string(::getpid()));
  fs::create_directories(d);
  return d;
}

// Every line of every thread arrives whole once the log is closed.
TEST(AccessLog, LinesOfEveryThreadArriveWhole) {
  const auto dir = tempDir();
  const auto file = dir / "a.log";
  fs::remove(file);
  {
    auto log = logging::AccessLog::open(file.string());
    ASSERT_TRUE(log) << log.error();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&log, t] {
        for (int i = 0; i < 500; ++i) (*log)->write("thread " + std::to_string(t) + " line " + std::to_string(i));
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ((*log)->dropped(), 0u);
  }
  std::istringstream lines(readAll(file));
  int n = 0;
  for (std::string line; std::getline(lines, line); ++n) ASSERT_TRUE(line.starts_with("thread ")) << line;
  EXPECT_EQ(n, 2000);
  fs::remove_all(dir);
}

// After the file is moved away (as logrotate does), reopen() writes to a
// new file of the same name; what was buffered before goes to one of them.
TEST(AccessLog, ReopenFollowsTheName) {
  const auto dir = tempDir();
  const auto file = dir / "b.log";
  fs::remove(file);
  auto log = logging::AccessLog::open(file.string());
  ASSERT_TRUE(log) << log.error();
  (*log)->write("before");
  // The writer has written it once the file holds it.
  for (int i = 0; i < 2000 && readAll(file).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(readAll(file), "before\n");
  fs::rename(file, dir / "b.log.1");
  (*log)->reopen();
  (*log)->write("after");
  log->reset();
  EXPECT_EQ(readAll(dir / "b.log.1"), "before\n");
  EXPECT_EQ(readAll(file), "after\n");
  fs::remove_all(dir);
}

TEST(AccessLog, AFileThatCannotBeOpenedIsRefused) {
  auto log = logging::AccessLog::open("/nonexistent-folder/x.log");
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error(), "No such file or directory");
}

}  // namespace
