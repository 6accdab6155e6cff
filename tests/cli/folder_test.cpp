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
  fs::create_symlink(d.path() / "index.html", d.path() / "link.html");
  fs::create_directories(d.path() / "loop");
  fs::create_directory_symlink(d.path(), d.path() / "loop" / "up");

  auto listed = cli::listFolder(d.path());
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(paths(*listed), (std::vector<std::string>{".well-known/security.txt", "css/site.css", "index.html",
                                                      "link.html", "sub/.quorvelignore", "sub/page.html"}));
  // The link counts as the file it points at.
  EXPECT_EQ(listed->Files[3].Size, 11u);
  EXPECT_EQ(listed->Skipped, (std::vector<cli::SkippedEntry>{{"loop/up", "a link to a folder"}}));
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
  fs::create_symlink(d.path() / "nowhere", d.path() / "a" / "dangling");
  ASSERT_EQ(::mkfifo((d.path() / "a" / "pipe").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((d.path() / "ignored.pipe").c_str(), 0600), 0);
  d.write(".quorvelignore", "*.pipe\n");
  for (const std::string& root : {d.path().string(), d.path().string() + "/"}) {
    SCOPED_TRACE(root);
    auto listed = cli::listFolder(root);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(paths(*listed), (std::vector<std::string>{"a/b/c.txt", "top.txt"}));
    EXPECT_EQ(listed->Files[0].Source, d.path().string() + "/a/b/c.txt");
    EXPECT_EQ(listed->Files[0].Size, 3u);
    EXPECT_EQ(listed->Skipped, (std::vector<cli::SkippedEntry>{{"a/dangling", "a link whose target does not exist"},
                                                                {"a/pipe", "not a regular file"}}));
  }
}

// A link is followed only to a file of the folder that the deploy would send
// itself, every link on the way resolved: anything else (a build step's link
// to a key or to the runner's environment, into .git) is passed over and named.
TEST(Folder, LinksAreFollowedOnlyWithinTheFolder) {
  TempDir d;
  const fs::path site = d.path() / "site";
  d.write("site/index.html", "<h1>in</h1>");
  d.write("site/private/key.pem", "in, but ignored");
  d.write("site/.git/config", "[remote] url = https://user:token@example.org");
  d.write("site/.quorvelignore", "private/\n*.log\n");
  d.write("outside/secret.txt", "the runner's secret");
  fs::create_directories(site / "l");
  struct Case {
    const char* link;
    fs::path target;
    const char* reason;  // nullptr: sent as the target's file
  };
  const std::vector<Case> cases{
      {"l/relative.html", "../index.html", nullptr},
      {"l/absolute.html", site / "index.html", nullptr},
      {"l/via-link.html", "relative.html", nullptr},
      {"l/out-absolute", d.path() / "outside/secret.txt", "a link to a target outside the folder"},
      {"l/out-relative", "../../outside/secret.txt", "a link to a target outside the folder"},
      {"l/out-by-way-of", "../outdir/secret.txt", "a link to a target outside the folder"},
      {"outdir", d.path() / "outside", "a link to a target outside the folder"},
      {"l/proc", "/proc/self/environ", "a link to a target outside the folder"},
      {"l/git-config", "../.git/config", "a link to a path the deploy leaves out"},
      {"l/ignored-key", "../private/key.pem", "a link to a path the deploy leaves out"},
      {"l/record", "../.quorvel", "a link to a path the deploy leaves out"},
      {"l/dangling", "../nothing-here", "a link whose target does not exist"},
      {"l/circle-a", "circle-b", "a link that leads in a circle"},
      {"l/circle-b", "circle-a", "a link that leads in a circle"},
      {"l/folder", "..", "a link to a folder"},
      // The link's own name is ignored: passed over without a word.
      {"l/quiet.log", d.path() / "outside/secret.txt", ""},
  };
  d.write("site/.quorvel", R"({"url":"http://x","artifact":"a"})");
  for (const auto& c : cases) fs::create_symlink(c.target, site / c.link);
  // The folder named through a link of its own: its links are judged by
  // where it really is.
  fs::create_directory_symlink(site, d.path() / "published");
  for (const fs::path& root : {site, d.path() / "published"}) {
    SCOPED_TRACE(root.string());
    auto listed = cli::listFolder(root);
    ASSERT_TRUE(listed) << listed.error();
    std::vector<std::string> wantFiles{"index.html"};
    std::vector<cli::SkippedEntry> wantSkipped;
    for (const auto& c : cases) {
      if (!c.reason) wantFiles.push_back(c.link);
      else if (*c.reason) wantSkipped.push_back({c.link, c.reason});
    }
    std::sort(wantFiles.begin(), wantFiles.end());
    std::sort(wantSkipped.begin(), wantSkipped.end(), [](const auto& a, const auto& b) { return a.Path < b.Path; });
    EXPECT_EQ(paths(*listed), wantFiles);
    EXPECT_EQ(listed->Skipped, wantSkipped);
    // A followed link is read from the file it was found to lead to.
    for (const auto& f : listed->Files) {
      EXPECT_EQ(fs::canonical(f.Source), fs::canonical(site / "index.html")) << f.Path;
      EXPECT_EQ(f.Size, 11u) << f.Path;
    }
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

// The record goes where the folder's files go (a copy, an archive made of
// them): only the folder it was written for, on its service, follows it.
TEST(FolderLink, FollowedOnlyForItsOwnFolderOnItsService) {
  TempDir d;
  d.write("site/index.html", "i");
  d.write("site/a.txt", "a");
  const fs::path site = d.path() / "site", copy = d.path() / "copy";
  const auto here = cli::folderIdentity(site);
  ASSERT_TRUE(here);
  const auto files = cli::listFolder(site);
  ASSERT_TRUE(files) << files.error();
  std::vector<cli::RecordedFile> recorded;
  for (const auto& f : files->Files) recorded.push_back({f.Path, f.Stamp, std::string(64, 'a')});

  // Written and read back with the folder it was written for.
  ASSERT_TRUE(cli::writeFolderLink(site, {"http://h", "id", recorded, here}));
  const auto link = cli::readFolderLink(site);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->Folder, here);
  EXPECT_EQ(cli::judgeFolderLink(*link, here, "http://h", files->Files), cli::LinkTrust::Trusted);
  EXPECT_EQ(cli::judgeFolderLink(*link, here, "http://other", files->Files), cli::LinkTrust::OtherService);

  // A copy of the folder, record and all.
  fs::copy(site, copy, fs::copy_options::recursive);
  const auto there = cli::folderIdentity(copy);
  const auto copied = cli::listFolder(copy);
  ASSERT_TRUE(there && copied);
  const auto carried = cli::readFolderLink(copy);
  ASSERT_TRUE(carried);
  EXPECT_EQ(cli::judgeFolderLink(*carried, there, "http://h", copied->Files), cli::LinkTrust::OtherFolder);

  // A record without the folder: taken when a file is as it recorded, which
  // a copy's files are not.
  cli::FolderLink old{"http://h", "id", recorded, std::nullopt};
  EXPECT_EQ(cli::judgeFolderLink(old, here, "http://h", files->Files), cli::LinkTrust::Trusted);
  EXPECT_EQ(cli::judgeFolderLink(old, there, "http://h", copied->Files), cli::LinkTrust::Unproven);
  EXPECT_EQ(cli::judgeFolderLink(old, here, "http://other", files->Files), cli::LinkTrust::OtherService);
  old.Files.clear();
  EXPECT_EQ(cli::judgeFolderLink(old, here, "http://h", files->Files), cli::LinkTrust::Unproven);

  // A folder named in another form matches none.
  for (const char* folder : {R"("x")", R"({"device":1})", R"({"device":-1,"inode":2})", R"({"device":"1","inode":2})"}) {
    SCOPED_TRACE(folder);
    d.write("site/.quorvel", std::string(R"({"url":"http://h","artifact":"id","folder":)") + folder + "}");
    const auto odd = cli::readFolderLink(site);
    ASSERT_TRUE(odd);
    EXPECT_EQ(cli::judgeFolderLink(*odd, here, "http://h", files->Files), cli::LinkTrust::OtherFolder);
  }
}

}  // namespace
