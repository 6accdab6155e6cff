/*
 * Checks the folder listing, the file hashing and the folder's record against real files on disk.
 * Each test builds its tree in a TempDir of its own, calls the cli functions on it and compares
 * paths, stamps, digests or error texts. The three parts meet in the data they share: a listing
 * gives files with stamps, hashing turns files into digests in the same order, and the record
 * keeps path, stamp and digest together. Order counts throughout, since most expectations compare
 * whole vectors.
 */
#include "cli/folder.h"
#include "cli/folder_link.h"
#include "cli/hashing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <fstream>

namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's in the buffer it is given, so it needs a writable string of its
    // own.
    std::string tmpl = (fs::temp_directory_path() / "quorvel-cli-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overloads keep this destructor from throwing when clean-up fails. Owner
    // access to the top folder comes back first, because its entries can't be removed without it.
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  // Makes the parent folders as needed and replaces an existing file's content. The stream is a
  // temporary, closed at the end of the statement, so the bytes are written out before a test
  // lists or hashes the file.
  void write(const std::string& rel, const std::string& content) const {
    fs::create_directories((path_ / rel).parent_path());
    std::ofstream(path_ / rel, std::ios::binary) << content;
  }

 private:
  fs::path path_;
};

// Keeps the listing's order, so comparing the result checks the sorting as well as the set of
// paths.
std::vector<std::string> paths(const cli::FolderFiles& f) {
  std::vector<std::string> out;
  for (const auto& file : f.Files) out.push_back(file.Path);
  return out;
}

TEST(Folder, LeavesOutStateVersionControlAndIgnoredPaths) {
  TempDir d;
  d.write("index.html", "<h1>hi</h1>");
  d.write("css/site.css", "body{}");
  d.write(".quorvel", R"({"url":"http://x","artifact":"a"})");
  d.write(".quorvelignore", "*.log\nsecret/\n");
  d.write(".git/config", "[core]");
  d.write("sub/.git", "gitdir: elsewhere");  // a submodule's .git is a file
  d.write("sub/.quorvel", "{}");
  d.write("sub/.quorvelignore", "page.html\n");  // only the root's is read
  d.write("sub/page.html", "p");
  d.write("debug.log", "x");
  d.write("secret/key", "k");
  d.write(".well-known/security.txt", "s");
  // Two kinds of link: one to a file, which is listed, and one back to the root, which would lead
  // the walk round in circles if it were followed.
  fs::create_symlink(d.path() / "index.html", d.path() / "link.html");
  fs::create_directories(d.path() / "loop");
  fs::create_directory_symlink(d.path(), d.path() / "loop" / "up");

  auto listed = cli::listFolder(d.path());
  ASSERT_TRUE(listed) << listed.error();
  // Paths sort by bytes, so a dot comes before letters: sub/.quorvelignore stands ahead of
  // sub/page.html. The root's own ignore file is left out, while the nested one is listed like an
  // ordinary file.
  EXPECT_EQ(paths(*listed), (std::vector<std::string>{".well-known/security.txt", "css/site.css", "index.html",
                                                      "link.html", "sub/.quorvelignore", "sub/page.html"}));
  // The link counts as the file it points at.
  EXPECT_EQ(listed->Files[3].Size, 11u);
  // Only the folder link is reported. Ignored paths such as debug.log and secret/ are dropped
  // without a word.
  ASSERT_EQ(listed->Skipped.size(), 1u);
  EXPECT_EQ(listed->Skipped[0], "loop/up: a link to a folder");
}

// The record of the last deploy keeps stamps in this form, and the deploy
// reads the size back from it: another form would rehash every file once.
TEST(Folder, StampIsSizeTimesAndInode) {
  TempDir d;
  d.write("dir/a.txt", "12345");
  auto listed = cli::listFolder(d.path());
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->Files.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat((d.path() / "dir/a.txt").c_str(), &st), 0);
  // Nanoseconds are written without padding: 12 s and 7 ns give "12.7", not "12.000000007".
  auto ns = [](const timespec& t) { return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec); };
  EXPECT_EQ(listed->Files[0].Stamp,
            "5:" + ns(st.st_mtim) + ":" + ns(st.st_ctim) + ":" + std::to_string(st.st_ino));
}

TEST(Folder, SourcesJoinTheFolderAsGivenAndOddEntriesAreNamed) {
  TempDir d;
  d.write("a/b/c.txt", "abc");
  d.write("top.txt", "t");
  // A link without a target can't be resolved, so the system's error text becomes the reason in
  // Skipped.
  fs::create_symlink(d.path() / "nowhere", d.path() / "a" / "dangling");
  ASSERT_EQ(::mkfifo((d.path() / "a" / "pipe").c_str(), 0600), 0);
  // This pipe matches *.pipe, so it must not show up in Skipped, unlike a/pipe, which no rule
  // covers.
  ASSERT_EQ(::mkfifo((d.path() / "ignored.pipe").c_str(), 0600), 0);
  d.write(".quorvelignore", "*.pipe\n");
  // With or without a trailing slash, the root must give the same Source, with no doubled slash in
  // it.
  for (const std::string& root : {d.path().string(), d.path().string() + "/"}) {
    SCOPED_TRACE(root);
    auto listed = cli::listFolder(root);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(paths(*listed), (std::vector<std::string>{"a/b/c.txt", "top.txt"}));
    EXPECT_EQ(listed->Files[0].Source, d.path().string() + "/a/b/c.txt");
    EXPECT_EQ(listed->Files[0].Size, 3u);
    // Sorted in a copy, so the test doesn't depend on the order in which odd entries were met.
    std::vector<std::string> skipped = listed->Skipped;
    std::sort(skipped.begin(), skipped.end());
    EXPECT_EQ(skipped, (std::vector<std::string>{"a/dangling: No such file or directory", "a/pipe: not a regular file"}));
  }
}

// More folders than wait for a walker at once (the rest are read in place),
// some nested: every file is listed once, in path order, whichever walker
// read it; a folder that cannot be read fails the whole walk.
TEST(Folder, ManyFoldersAreEachListedOnce) {
  TempDir d;
  std::vector<std::string> want;
  for (int i = 0; i < 150; ++i) {
    const std::string top = "d" + std::to_string(i);
    for (const std::string& rel : {top + "/a.txt", top + "/sub/b.txt", top + "/sub/deeper/c.txt"}) {
      d.write(rel, rel);
      want.push_back(rel);
    }
  }
  // The loop's numeric order isn't path order: d10/a.txt comes before d2/a.txt.
  std::sort(want.begin(), want.end());
  // Repeated because the way folders fall to the walkers can differ from run to run.
  for (int round = 0; round < 3; ++round) {
    const auto listed = cli::listFolder(d.path());
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(paths(*listed), want);
  }
  // One folder among them that cannot be read ends the walk with its name.
  // Root reads any folder, so then the walk runs as another user.
  fs::create_directory(d.path() / "d140" / "sub" / "locked");
  ASSERT_EQ(::chmod((d.path() / "d140" / "sub" / "locked").c_str(), 0), 0);
  auto walkFails = [&] {
    const auto r = cli::listFolder(d.path());
    return !r && r.error().find("d140/sub/locked") != std::string::npos;
  };
  if (::geteuid() != 0) {
    EXPECT_TRUE(walkFails());
    return;
  }
  // mkdtemp makes the folder for its owner alone. Without this the other user would fail at the
  // top, and the error would not name d140/sub/locked.
  ASSERT_EQ(::chmod(d.path().c_str(), 0755), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, since after setuid the process may no longer change it. The child
    // reports through its exit status and leaves by _exit, which skips exit handlers and the
    // flushing of buffers copied from the parent.
    const bool ok = ::setgid(65534) == 0 && ::setuid(65534) == 0 && walkFails();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Folder, NotAFolder) {
  TempDir d;
  d.write("file", "x");
  EXPECT_FALSE(cli::listFolder(d.path() / "file"));
  EXPECT_FALSE(cli::listFolder(d.path() / "missing"));
}

TEST(Hashing, DigestsInOrderOnAnyNumberOfThreads) {
  TempDir d;
  std::vector<cli::LocalFile> files;
  for (int i = 0; i < 40; ++i) {
    const std::string name = "f" + std::to_string(i);
    // Sizes grow by 10007 bytes a file, up to 390273. Letters repeat after 26 files but sizes
    // don't, so no two contents are equal and a digest in the wrong place shows.
    d.write(name, i == 0 ? "abc" : std::string(static_cast<std::size_t>(i) * 10007, static_cast<char>('a' + i % 26)));
    files.push_back({name, d.path() / name, 0});
  }
  d.write("empty", "");
  files.push_back({"empty", d.path() / "empty", 0});
  cli::HashCounters counters;
  auto one = cli::hashFiles(files, 1);
  auto many = cli::hashFiles(files, 7, &counters);
  ASSERT_TRUE(one && many);
  EXPECT_EQ(*one, *many);
  EXPECT_EQ((*one)[0], "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(one->back(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Only the second call was given the counters, so they hold 41 files, not 82.
  EXPECT_EQ(counters.Files.load(), files.size());
}

TEST(Hashing, UnreadableFileFailsTheWhole) {
  TempDir d;
  d.write("a", "a");
  std::vector<cli::LocalFile> files{{"a", d.path() / "a", 1}, {"gone", d.path() / "gone", 1}};
  auto r = cli::hashFiles(files, 2);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("gone"), std::string::npos);
}

TEST(Hashing, KnownDigestsAreKeptUnread) {
  TempDir d;
  d.write("a", "abc");
  const std::string known(64, '7');
  std::vector<cli::LocalFile> files{{"a", d.path() / "a", 3}, {"gone", d.path() / "gone", 1}};
  // Known digests match the files by index. The second file doesn't exist, so success shows that
  // it was never opened.
  auto r = cli::hashFiles(files, 2, nullptr, {"", known});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)[0], "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ((*r)[1], known);
}

TEST(Folder, StampChangesWithTheContent) {
  TempDir d;
  d.write("a", "one");
  const auto before = cli::listFolder(d.path());
  // Rewriting in place keeps size and inode, so the difference has to come from the times in the
  // stamp.
  d.write("a", "two");  // same size
  const auto after = cli::listFolder(d.path());
  ASSERT_TRUE(before && after);
  EXPECT_NE(before->Files[0].Stamp, after->Files[0].Stamp);
  EXPECT_EQ(after->Files[0].Stamp, cli::listFolder(d.path())->Files[0].Stamp);
}

TEST(FolderLink, RoundTripAndDamage) {
  TempDir d;
  EXPECT_FALSE(cli::readFolderLink(d.path()));
  ASSERT_TRUE(
      cli::writeFolderLink(d.path(), {"http://127.0.0.1:8080", "abc-123", {{"a/b.txt", "3:1.2:1.2:9", "ff"}}}));
  auto link = cli::readFolderLink(d.path());
  ASSERT_TRUE(link);
  EXPECT_EQ(link->URL, "http://127.0.0.1:8080");
  EXPECT_EQ(link->Artifact, "abc-123");
  EXPECT_EQ(link->Files, (std::vector<cli::RecordedFile>{{"a/b.txt", "3:1.2:1.2:9", "ff"}}));
  // Paths that JSON escapes, and a record written with blanks, read back.
  const std::string odd = "say \"hi\"\\\n\t.txt";
  ASSERT_TRUE(cli::writeFolderLink(d.path(), {"http://h", "id", {{odd, "1:2.3:4.5:6", "aa"}, {"z", "s", "h"}}}));
  link = cli::readFolderLink(d.path());
  ASSERT_TRUE(link);
  EXPECT_EQ(link->Files.size(), 2u);
  ASSERT_TRUE(link->find(odd));
  EXPECT_EQ(link->find(odd)->Stamp, "1:2.3:4.5:6");
  EXPECT_FALSE(link->find("y"));
  // A record written with blanks and out of path order reads back in order.
  d.write(".quorvel",
          "{ \"url\": \"http://h\",\n  \"artifact\": \"id\",\n"
          "  \"hashes\": { \"q\": [ \"s2\", \"h2\" ], \"p\": [ \"s\", \"h\" ], \"bad\": [1] } }\n");
  link = cli::readFolderLink(d.path());
  ASSERT_TRUE(link);
  // The malformed "bad" entry is dropped by itself; the other two survive, sorted by path.
  EXPECT_EQ(link->Files, (std::vector<cli::RecordedFile>{{"p", "s", "h"}, {"q", "s2", "h2"}}));
  ASSERT_TRUE(link->find("q"));
  EXPECT_EQ(link->find("q")->Sha256, "h2");
  // Here the damage is to the record as a whole, so there is no link at all rather than a partial
  // one.
  for (const char* bad : {"", "not json", "[]", R"({"url":"x"})", R"({"url":"x","artifact":""})"}) {
    SCOPED_TRACE(bad);
    d.write(".quorvel", bad);
    EXPECT_FALSE(cli::readFolderLink(d.path()));
  }
}

}  // namespace
