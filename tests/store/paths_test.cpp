/*
 * Checks the path rules from the name a client sends down to the folder made on disk. Cleaning,
 * joining and containment work on general paths, where a relative one may still climb with "..".
 * Names to be stored are held to stricter rules: sanitizePath gives a clean relative path or "",
 * checkedPath adds an error text for some inputs, and checkedEntryPath refuses control characters
 * as well. The string functions are tested by tables, and the folder maker runs in a temporary
 * directory of its own.
 */
#include "store/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>

namespace {

using std::string_literals::operator""s;

// The input is read as if it started at a root: backslashes count as slashes, and a ".." with
// nothing left to remove is dropped. So "a\\..\\..\\b" loses "a" to the first "..", ignores the
// second and gives "b". Case, spaces and percent signs stay as sent; "%2e%2e" is an ordinary name.
TEST(SanitizePath, Table) {
  struct Case {
    std::string in;
    std::string want;  // "" means refused
  };
  // The longest path accepted, in bytes. One more is refused, and "/" + max + "/" passes although
  // it is 514 bytes long, because both slashes go before the length is judged.
  const std::string max(512, 'a');
  // The NUL rows need the s suffix: "a\0b"s holds three bytes, while a plain literal turned into a
  // std::string would end at "a" and test nothing.
  const Case cases[] = {
      {"index.html", "index.html"},
      {"", ""},
      {".", ""},
      {"..", ""},
      {"/", ""},
      {"a/..", ""},
      {"a/b/../../..", ""},
      {"\\", ""},
      {"./", ""},
      {"../../etc/passwd", "etc/passwd"},
      {"a/../b", "b"},
      {"a//b", "a/b"},
      {"/a/b", "a/b"},
      {"./a/b", "a/b"},
      {"a/b/", "a/b"},
      {"a/./b", "a/b"},
      {"a\\b\\c.txt", "a/b/c.txt"},
      {"\\\\server\\share\\f", "server/share/f"},
      {"C:\\x\\y", "C:/x/y"},
      {"a\\..\\..\\b", "b"},
      {"...", "..."},
      {"..foo", "..foo"},
      {"a/.../b", "a/.../b"},
      {"Index.HTML", "Index.HTML"},
      {"  spaced name  ", "  spaced name  "},
      {" a / b ", " a / b "},
      {"%2e%2e/x", "%2e%2e/x"},
      {"caf\xc3\xa9/\xe6\x97\xa5.txt", "caf\xc3\xa9/\xe6\x97\xa5.txt"},
      {max, max},
      {max + "a", ""},
      {"/" + max + "/", max},          // the limit applies after cleaning
      {"x/../" + max, max},
      {"d/" + max, ""},
      {"a\0b"s, ""},
      {"\0"s, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE("input: " + tc.in);
    const std::string got = store::sanitizePath(tc.in);
    EXPECT_EQ(got, tc.want);
    // Every stored path is a fixed point.
    if (!got.empty()) {
      EXPECT_EQ(store::sanitizePath(got), got);
    }
  }
}

// There are three outcomes: a stored path, an empty path without an error, and an error text. A
// caller must therefore check for the empty path even when the result has a value.
TEST(CheckedPath, RefusesWhatNoStoredFileCanHave) {
  struct Case {
    std::string in;
    std::string want;   // the stored path ("" refused as by sanitizePath), or
    std::string error;  // the 400 answer
  };
  // These sit on both sides of the limit for one element. Joined to 254 more bytes, el255 makes
  // 255 + 1 + 254 = 510, under the limit of 512 for the whole path, so that row tests the element
  // rule alone. The 513-byte name breaks both limits and gets the empty path, not the element
  // error.
  const std::string el255(255, 'e'), el256(256, 'e');
  // The malformed rows would decode to real numbers if read loosely: C0 AE gives 0x2E, a dot; ED
  // A0 80 gives 0xD800, the first surrogate; F4 90 80 80 gives 0x110000, one past the last code
  // point.
  const Case cases[] = {
      {"a/b.txt", "a/b.txt", ""},
      {"caf\xc3\xa9/\xe6\x97\xa5/\xf0\x9f\x98\x80.txt", "caf\xc3\xa9/\xe6\x97\xa5/\xf0\x9f\x98\x80.txt", ""},
      // What sanitizePath refuses stays for the caller to decide.
      {"..", "", ""},
      {"", "", ""},
      {std::string(513, 'a'), "", ""},
      {"a\0b"s, "", "invalid path: contains a NUL byte"},
      {"x/../\0"s, "", "invalid path: contains a NUL byte"},
      {"\xff.txt", "", "invalid path: not valid UTF-8"},
      {"a/\xc3", "", "invalid path: not valid UTF-8"},            // cut off
      {"\xc0\xae\xc0\xae/x", "", "invalid path: not valid UTF-8"},  // overlong ".."
      {"\xed\xa0\x80", "", "invalid path: not valid UTF-8"},         // a surrogate
      {"\xf4\x90\x80\x80", "", "invalid path: not valid UTF-8"},    // above U+10FFFF
      {el255, el255, ""},
      {el255 + "/" + std::string(254, 'f'), el255 + "/" + std::string(254, 'f'), ""},  // 510 bytes
      {el256, "", "invalid path: an element is longer than 255 bytes"},
      {"d/" + el256 + "/f", "", "invalid path: an element is longer than 255 bytes"},
      {el256 + "/../f", "f", ""},  // judged after cleaning
      {"d\\" + el256, "", "invalid path: an element is longer than 255 bytes"},
      // An upload's path keeps its control characters.
      {"a\tb/\x1b[31m\n\x7f", "a\tb/\x1b[31m\n\x7f", ""},
  };
  for (const auto& tc : cases) {
    // Cut to 40 bytes so that the rows with hundreds of letters keep the failure output readable.
    SCOPED_TRACE("input: " + tc.in.substr(0, 40));
    const auto got = store::checkedPath(tc.in);
    if (tc.error.empty()) {
      // ASSERT rather than EXPECT, because the next line reads *got, which needs a value to be
      // there.
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, tc.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error(), tc.error);
    }
  }
}

TEST(CheckedEntryPath, RefusesControlCharactersBesidesWhatCheckedPathRefuses) {
  struct Case {
    std::string in;
    std::string want;   // the stored path, or
    std::string error;  // the 400 answer
  };
  const std::string control = "invalid path: contains a control character";
  // The refused bytes end at 0x1f and start again at 0x7f, so 0x20 and 0x7e are the nearest ones
  // that pass. The row "\xff\x1b" breaks two rules and shows which answer wins: the UTF-8 error
  // comes before the one for control characters.
  const Case cases[] = {
      {"./site/caf\xc3\xa9 menu.html", "site/caf\xc3\xa9 menu.html", ""},
      {"~tilde/!$&'()*+,;=@", "~tilde/!$&'()*+,;=@", ""},
      {"\x7e\x20", "\x7e\x20", ""},  // the printable edges: '~' and a space
      {"a\tb", "", control},
      {"a\nb", "", control},
      {"\x1b[31mred", "", control},
      {"d/\x01", "", control},
      {"\x1f", "", control},
      {"del\x7f", "", control},
      {"\r", "", control},
      // What checkedPath refuses keeps its own answer.
      {"a\0b"s, "", "invalid path: contains a NUL byte"},
      {"\xff\x1b", "", "invalid path: not valid UTF-8"},
      {std::string(256, 'e'), "", "invalid path: an element is longer than 255 bytes"},
      {"..", "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE("input: " + tc.in.substr(0, 40));
    const auto got = store::checkedEntryPath(tc.in);
    if (tc.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, tc.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error(), tc.error);
    }
  }
}

TEST(CleanPath, Table) {
  struct Case {
    std::string in, want;
  };
  // A ".." removes the element before it unless that is itself a kept "..". In "../../a/.." the
  // last one removes "a" and leaves "../..". An empty result is written ".", so the answer is
  // never an empty string.
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a//b/", "a/b"},
      {"./a/./b/.", "a/b"},
      {"a/../b", "b"},
      {"a/..", "."},
      {"/a/b/../..", "/"},
      {"/../a", "/a"},             // ".." at the root is dropped
      {"/a/../../b/..", "/"},
      {"../a", "../a"},            // a relative path keeps its leading ".."s
      {"../../a/..", "../.."},
      {"a/b/../../..", ".."},
      {"a/../../b", "../b"},
      {"..a/b../...", "..a/b../..."},  // names that only start or end with dots
      {"/x/y/z/../../w", "/x/w"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    EXPECT_EQ(store::cleanPath(tc.in), tc.want);
  }
}

// Joining is cleaning the two parts with a "/" between them; an empty part
// is skipped.
TEST(JoinPath, Table) {
  struct Case {
    std::string a, b, want;
  };
  // A leading slash in the second part does not start again from the root: "/d" and "/f" give
  // "/d/f".
  const Case cases[] = {
      {"", "x/./y", "x/y"},
      {"/d/", "", "/d"},
      {"/d", "f", "/d/f"},
      {"/d", "/f", "/d/f"},
      {"/", "a", "/a"},
      {"d/", "./x/", "d/x"},
      {"/d/e", "../../../x", "/x"},   // ".." from the second part climbs into the first, not above the root
      {"d", "../../x", "../x"},
      {"../d", "..", ".."},
      {"d/..", "..", ".."},
      {"d", "..", "."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.a + " + " + tc.b);
    EXPECT_EQ(store::joinPath(tc.a, tc.b), tc.want);
    // Empty parts are left out because the added slash would change the meaning: "" and "x/./y"
    // would become "/x/./y", an absolute path, while the join is "x/y".
    if (!tc.a.empty() && !tc.b.empty()) {
      EXPECT_EQ(tc.want, store::cleanPath(tc.a + "/" + tc.b)) << "as one path";
    }
  }
}

TEST(Within, Table) {
  struct Case {
    std::string base, target;
    bool want;
  };
  // Whole elements are compared, not characters, so ".../xy" is not inside ".../x", and "..config"
  // is a name and not a climb. An absolute path is never matched with a relative one, as that
  // would depend on the current directory.
  const Case cases[] = {
      {"data/artifacts/x", "data/artifacts/x/a/b.txt", true},
      {"data/artifacts/x", "data/artifacts/x", true},
      {"data/artifacts/x", "data/artifacts/x/..config", true},
      {"data/artifacts/x", "data/artifacts/y", false},
      {"data/artifacts/x", "data/artifacts/xy", false},
      {"data/artifacts/x", "data/artifacts", false},
      {"data/artifacts/x", "/srv/data/artifacts/x/a", false},
      {"/srv/data/artifacts/x", "data/artifacts/x/a", false},
      {"/srv/a", "/srv/a/b", true},
      {"/srv/a", "/srv/b", false},
      {"/", "/anything", true},
      {"data/artifacts/x/", "data/artifacts/x/./a", true},      // compared after cleaning
      {"data/artifacts/x", "data/artifacts/x/a/../../y", false},
      {"data/artifacts/x", "data/artifacts/x/a/../b", true},
      {".", "a", true},
      {".", "../a", false},
      {"..", "../..", false},
      {"../a", "b", false},  // what is left of the base cannot be climbed back into
      {"/srv/a/..", "/srv/b", true},     // either side may need cleaning, or not
      {"/srv//a", "/srv/a/b", true},
      {"/srv/a", "/srv/a/b/../../a/c", true},
      {"/srv/a", "/srv/a/../../srv/a2", false},
      {"a/..", "b", true},
      {"../..", "../../x", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.base + " | " + tc.target);
    EXPECT_EQ(store::within(tc.base, tc.target), tc.want);
  }
}

TEST(Folders, Layout) {
  struct Case {
    std::string got, want;
  };
  const std::string id = "0b8e2c1a-5d3f-4a7b-9c6e-1f2a3b4c5d6e";
  const Case cases[] = {
      {store::artifactDir("./data", id), "data/artifacts/" + id},
      {store::artifactDir("/srv/q/", id), "/srv/q/artifacts/" + id},
      {store::artifactDir("data//x/../y", id), "data/y/artifacts/" + id},
      {store::stagingDir("./data"), "data/tmp"},
      {store::stagingDir("/srv/q"), "/srv/q/tmp"},
      {store::storedFile("data/artifacts/" + id, "docs/index.html"), "data/artifacts/" + id + "/docs/index.html"},
  };
  for (const auto& tc : cases) EXPECT_EQ(tc.got, tc.want);
  // The file of a stored path always lies inside its artifact folder.
  const std::string dir = store::artifactDir("./data", id);
  // The four names clean to "x", "b", "..config" and "x". They go through sanitizePath first, as
  // the containment promised here is for stored paths, not for raw input.
  for (const char* p : {"../../x", "a/../../b", "..config", "\\..\\x"})
    EXPECT_TRUE(store::within(dir, store::storedFile(dir, store::sanitizePath(p)))) << p;
}

// Gives each test an empty directory of its own, removed with all its content afterwards.
class EnsureDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/quorvel-paths-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root); }
  std::string root;
};

TEST_F(EnsureDir, MakesMissingParentsAndAcceptsExisting) {
  const std::string dir = root + "/data/artifacts/id/docs";
  ASSERT_TRUE(store::ensureDir(dir));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // umask can be read only by setting it, so it is set to 0 and put back at once. The expected
  // mode follows from it: a mask of 022 leaves 0755, and 077 leaves 0700.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
  EXPECT_TRUE(store::ensureDir(dir));
  EXPECT_TRUE(store::ensureDir(root + "/data"));
}

TEST_F(EnsureDir, RefusesAFileInTheWay) {
  // The temporary stream closes at the end of this statement, so the file is on disk before
  // ensureDir meets it, first as the folder itself and then as a parent.
  std::ofstream(root + "/file") << "x";
  EXPECT_FALSE(store::ensureDir(root + "/file"));
  EXPECT_FALSE(store::ensureDir(root + "/file/sub"));
}

}  // namespace
