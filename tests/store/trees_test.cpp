/*
 * Checks the folder-tree operations of the store against real files on disk. Each test gets a
 * fresh temporary folder, builds small trees in it with write(), calls one store function and then
 * looks at the result through read(), stat or exists. File contents such as "old" and "new" serve
 * as labels that show which tree ended up under which name. Failing calls are followed in several
 * tests by a second look at the trees, since a refusal must also leave them as they were.
 */
#include "store/trees.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class Trees : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quorvel-trees-XXXXXX";
    // mkdtemp fills in the X's in place, so the template has to be a writable array. A fatal
    // failure here keeps the test body from running without a root.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  // Writes `path` (under the root) with `text`, making its folders.
  void write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(root_ + "/" + path).parent_path());
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the next call looks at it.
    std::ofstream(root_ + "/" + path) << text;
  }
  std::string read(const std::string& path) const {
    std::ifstream in(root_ + "/" + path);
    // A marker instead of a failure lets a test assert absence with a plain EXPECT_EQ.
    if (!in) return "<missing>";
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string at(const std::string& p) const { return root_ + "/" + p; }

  std::string root_;
};

TEST_F(Trees, ExchangeSwapsWholeTrees) {
  write("cur/index.html", "old");
  write("cur/old/only.txt", "o");
  write("next/index.html", "new");
  // Each tree holds a file the other lacks, so merging the trees or copying over just index.html
  // would not pass.
  write("next/css/site.css", "n");
  ASSERT_TRUE(store::exchangeFolders(at("cur"), at("next")));
  EXPECT_EQ(read("cur/index.html"), "new");
  EXPECT_EQ(read("cur/css/site.css"), "n");
  EXPECT_EQ(read("cur/old/only.txt"), "<missing>");
  EXPECT_EQ(read("next/index.html"), "old");
  EXPECT_EQ(read("next/old/only.txt"), "o");

  auto missing = store::exchangeFolders(at("cur"), at("absent"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, store::SwapError::Kind::Failed);
  EXPECT_NE(missing.error().message.find("No such file or directory"), std::string::npos) << missing.error().message;
  EXPECT_EQ(read("cur/index.html"), "new");
}

TEST_F(Trees, ReplaceByTwoRenamesLeavesTheOldTreeAside) {
  write("cur/index.html", "old");
  write("next/index.html", "new");
  ASSERT_TRUE(store::replaceFolder(at("cur"), at("next"), at("aside")));
  EXPECT_EQ(read("cur/index.html"), "new");
  EXPECT_EQ(read("aside/index.html"), "old");
  EXPECT_FALSE(fs::exists(at("next")));

  // An occupied aside name, even an empty folder, is never replaced.
  write("next2/index.html", "newer");
  // A plain rename of a folder onto an empty folder succeeds on POSIX systems, so this case needs
  // its own check.
  fs::create_directory(at("taken"));
  EXPECT_FALSE(store::replaceFolder(at("cur"), at("next2"), at("taken")));
  EXPECT_EQ(read("cur/index.html"), "new");

  // When the new tree cannot be moved in, the old one is put back.
  auto r = store::replaceFolder(at("cur"), at("absent"), at("aside2"));
  ASSERT_FALSE(r);
  EXPECT_EQ(read("cur/index.html"), "new");
  EXPECT_FALSE(fs::exists(at("aside2")));
}

TEST_F(Trees, LinkFilesSharesTheChosenFiles) {
  write("cur/a/b/c.txt", "c");
  write("cur/d.txt", "d");
  write("cur/unchanged-but-not-chosen.txt", "e");
  // Only the top folder is made here; a/b must be created by linkFiles itself.
  fs::create_directory(at("new"));
  const std::vector<std::string> chosen = {"a/b/c.txt", "d.txt"};
  ASSERT_TRUE(store::linkFiles(at("cur"), at("new"), chosen));
  for (const auto& p : chosen) {
    SCOPED_TRACE(p);
    struct stat from {}, to {};
    ASSERT_EQ(::stat(at("cur/" + p).c_str(), &from), 0);
    ASSERT_EQ(::stat(at("new/" + p).c_str(), &to), 0);
    // A copy would have its own inode and a link count of 1. Two links means one name in cur and
    // one in new.
    EXPECT_EQ(from.st_ino, to.st_ino);
    EXPECT_EQ(to.st_nlink, 2u);
  }
  EXPECT_FALSE(fs::exists(at("new/unchanged-but-not-chosen.txt")));
}

TEST_F(Trees, LinkFilesRefusals) {
  write("cur/d.txt", "d");
  write("cur/folder/x", "x");
  write("new/d.txt", "already");
  fs::create_symlink(at("cur/d.txt"), at("cur/link"));
  struct Case {
    std::string path;
    std::string fragment;  // of the error text
  };
  // The link points at a regular file, so a check that followed it would accept it. Likewise
  // "../cur/d.txt" and "./d.txt" both lead to an existing file, so it is the form of the path that
  // gets them refused.
  const Case cases[] = {
      {"missing.txt", "No such file or directory"},
      {"d.txt", "File exists"},
      {"folder", "not a regular file"},
      {"link", "not a regular file"},
      {"../cur/d.txt", "not a stored path"},
      {"./d.txt", "not a stored path"},
      {"", "not a stored path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::vector<std::string> one = {c.path};
    auto r = store::linkFiles(at("cur"), at("new"), one);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.fragment), std::string::npos) << r.error();
  }
  EXPECT_EQ(read("new/d.txt"), "already");
}

// A linked file made to look newer than the bytes it replaces: the time is
// the shared file's, so every tree that links it sees it; the files not
// named keep theirs.
TEST_F(Trees, MarkReplacedDatesTheNamedFilesFromNow) {
  write("kept/a.txt", "a");
  write("kept/sub/b.txt", "b");
  constexpr std::time_t k2020 = 1577836800;
  for (const char* p : {"kept/a.txt", "kept/sub/b.txt"}) {
    // utimensat takes the access time first, then the modification time; both are set to the old
    // date.
    const struct timespec times[2] = {{k2020, 0}, {k2020, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, at(p).c_str(), times, 0), 0);
  }
  fs::create_directory(at("new"));
  const std::vector<std::string> both = {"a.txt", "sub/b.txt"};
  ASSERT_TRUE(store::linkFiles(at("kept"), at("new"), both));
  // Both files are linked but one is named, which leaves sub/b.txt as the control that must keep
  // its old date.
  const std::vector<std::string> one = {"a.txt"};
  ASSERT_TRUE(store::markReplaced(at("new"), one));
  auto mtime = [&](const std::string& p) {
    struct stat st {};
    // ASSERT_EQ cannot be used here, because it returns without a value and this lambda returns
    // one.
    EXPECT_EQ(::stat(at(p).c_str(), &st), 0) << p;
    return st.st_mtim.tv_sec;
  };
  EXPECT_GT(mtime("new/a.txt"), k2020);
  EXPECT_EQ(mtime("kept/a.txt"), mtime("new/a.txt"));
  EXPECT_EQ(mtime("new/sub/b.txt"), k2020);

  for (std::string bad : {"missing.txt", "../kept/a.txt", ""}) {
    SCOPED_TRACE(bad);
    const std::vector<std::string> named = {bad};
    EXPECT_FALSE(store::markReplaced(at("new"), named));
  }
}

}  // namespace
