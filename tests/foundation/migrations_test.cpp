/*
 * Checks how numbered SQL files become an ordered list of migrations and how that list becomes the
 * script for a database at a given version. The parse and script tests use small made-up inputs,
 * while the last two take the built-in migrations and compare them with the source folder and a
 * stored schema fixture. Parse failures come back as error text, which the tests compare word for
 * word or print.
 */
#include "foundation/migrations.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

namespace migrations = foundation::migrations;
using embedded::File;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Migrations, ParseNumbersAndOrders) {
  // Given out of order on purpose: the result must follow the numbers, not the input.
  const File files[] = {{"0002_b.sql", "B;"}, {"0001_a.sql", "A;"}, {"0003_c.sql", "C;"}};
  const auto parsed = migrations::parse(files);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  ASSERT_EQ(parsed->size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ((*parsed)[i].version, i + 1);
    // Ties each text to its version, so i = 1 expects "B;" from 0002_b.sql.
    EXPECT_EQ((*parsed)[i].sql, std::string(1, static_cast<char>('A' + i)) + ";");
  }
  EXPECT_EQ((*parsed)[0].name, "0001_a.sql");
}

TEST(Migrations, ParseRefusesBadNamesGapsAndTwins) {
  struct Case {
    std::vector<File> files;
    std::string error;
  };
  // A valid name has four digits, an underscore, a non-empty title and .sql at the very end, and
  // numbering starts at 1 without gaps. For files 1 and 3 the error names the absent number, 2,
  // and the file found after it.
  const Case cases[] = {
      {{{"0001_a.sql", ""}, {"notes.txt", ""}}, "not a numbered migration: notes.txt"},
      {{{"001_a.sql", ""}}, "not a numbered migration: 001_a.sql"},
      {{{"0001a.sql", ""}}, "not a numbered migration: 0001a.sql"},
      {{{"0001_.sql", ""}}, "not a numbered migration: 0001_.sql"},
      {{{"0001_a.sql.orig", ""}}, "not a numbered migration: 0001_a.sql.orig"},
      {{{"00x1_a.sql", ""}}, "not a numbered migration: 00x1_a.sql"},
      {{{"-001_a.sql", ""}}, "not a numbered migration: -001_a.sql"},
      {{{"0000_a.sql", ""}}, "not a numbered migration: 0000_a.sql"},
      {{{"0002_b.sql", ""}}, "migration 1 missing before 0002_b.sql"},
      {{{"0001_a.sql", ""}, {"0003_c.sql", ""}}, "migration 2 missing before 0003_c.sql"},
      {{{"0001_a.sql", ""}, {"0001_b.sql", ""}}, "two migrations numbered 1: 0001_a.sql, 0001_b.sql"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.error);
    const auto parsed = migrations::parse(tc.files);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), tc.error);
  }
}

TEST(Migrations, PendingScriptByVersion) {
  // Eight migrations, each one statement without a final line feed but the last.
  std::vector<migrations::Migration> all;
  static const char* const kSql[] = {"S1;", "S2;", "S3;", "S4;", "S5;", "S6;", "S7;", "S8;\n"};
  for (int v = 1; v <= 8; ++v) all.push_back({v, "", kSql[v - 1]});
  // The expected scripts below depend on this value; if it changes, the build stops here until the
  // rows are adapted.
  static_assert(migrations::kRerunBelow == 6);
  struct Case {
    int current;
    std::string want;
  };
  // From version 6 on, only higher versions are included, so 6 gives S7 and S8. Below 6 the script
  // starts again at S1, so 5 gives all eight. A line feed is added only where the text lacks one,
  // which is why S8 does not end in a blank line.
  const Case cases[] = {
      {-1, "S1;\nS2;\nS3;\nS4;\nS5;\nS6;\nS7;\nS8;\n"},
      {0, "S1;\nS2;\nS3;\nS4;\nS5;\nS6;\nS7;\nS8;\n"},
      // Below the idempotent revisions' last number: all of them again.
      {1, "S1;\nS2;\nS3;\nS4;\nS5;\nS6;\nS7;\nS8;\n"},
      {5, "S1;\nS2;\nS3;\nS4;\nS5;\nS6;\nS7;\nS8;\n"},
      {6, "S7;\nS8;\n"},
      {7, "S8;\n"},
      {8, ""},
      {9, ""},  // a newer instance's database
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.current);
    EXPECT_EQ(migrations::pendingScript(all, tc.current), tc.want);
  }
  EXPECT_EQ(migrations::pendingScript({}, 0), "");
}

TEST(Migrations, BuiltInAreTheFolderInOrder) {
  const auto& all = migrations::builtIn();
  ASSERT_TRUE(all.has_value()) << all.error();
  const std::string folder = std::string(QUORVEL_SOURCE_DIR) + "/src/foundation/migrations";
  std::size_t onDisk = 0;
  // Directory order is unspecified, so each file is looked up by name, not by position.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    ++onDisk;
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    const auto it = std::find_if(all->begin(), all->end(), [&](const auto& m) { return m.name == name; });
    ASSERT_NE(it, all->end());
    EXPECT_EQ(std::string(it->sql), readFile(entry.path().string()));
  }
  // The loop finds files that were not built in; the equal count also catches a built-in migration
  // whose file is gone.
  EXPECT_EQ(all->size(), onDisk);
  // The rerun threshold has to refer to a revision that exists.
  ASSERT_GE(all->size(), static_cast<std::size_t>(migrations::kRerunBelow));
}

// The first migration holds the declared statements as they were written,
// ahead of everything else.
TEST(Migrations, DeclaredStatementsComeFirstAndUnchanged) {
  const auto& all = migrations::builtIn();
  ASSERT_TRUE(all.has_value()) << all.error();
  const std::string today = readFile(std::string(QUORVEL_SOURCE_DIR) + "/tests/foundation/fixtures/schema_revision_6.sql");
  const std::string script = migrations::pendingScript(*all, 0);
  const std::string first(all->front().sql);
  // The script begins with the first migration byte for byte, as a missing line feed is only added
  // after it. The fixture comparison makes any edit to that migration's text fail.
  EXPECT_TRUE(first.starts_with("CREATE TABLE IF NOT EXISTS users ("));
  EXPECT_TRUE(script.starts_with(first));
  EXPECT_TRUE(today.starts_with(first));
  for (const char* table : {"users", "signup_tokens", "sessions", "artifacts", "files", "schema_version"}) {
    SCOPED_TRACE(table);
    // The trailing " (" makes the whole table name match, so a longer name with the same start
    // does not count.
    EXPECT_NE(first.find(std::string("CREATE TABLE IF NOT EXISTS ") + table + " ("), std::string::npos);
  }
}

}  // namespace
