/*
 * Builds tar, tar.gz and zip archives in memory, reads them through store::readArchive and checks
 * the files it stages or the error it gives. An archive's bytes reach the reader through an
 * ArchiveSource: a string handed out in pieces, one that stalls, or a request body behind a pipe.
 * Accepted files lie in a new tree under the staging folder, owned by the returned StagedFiles;
 * after a refusal that folder must be empty, which the tests check again and again.
 */
#include "store/archive.h"

#include <locale.h>
#include <sys/sysmacros.h>

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/crypto/sha256.h"

namespace {

namespace fs = std::filesystem;
using store::ArchiveError;
using store::ArchiveFormat;

const char* formatName(ArchiveFormat f) {
  // There is no default case, so a compiler that warns of unhandled enumerators points here when a
  // format is added.
  switch (f) {
    case ArchiveFormat::Tar: return "tar";
    case ArchiveFormat::TarGz: return "tar.gz";
    case ArchiveFormat::Zip: return "zip";
  }
  return "?";
}

// Describes one entry for build(). A regular file with a non-empty link is written as a hard link,
// so link must stay empty for ordinary files.
struct Entry {
  std::string name;
  std::string data;
  unsigned type = AE_IFREG;
  std::string link;  // symlink target, or the hard link's original
};

Entry dir(std::string name) { return {std::move(name), "", AE_IFDIR}; }

// Write callback for libarchive: out is the std::string given to archive_write_open. The count
// returned tells libarchive how much was taken, and here that is all of it.
la_ssize_t appendTo(struct archive*, void* out, const void* p, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(p), n);
  return static_cast<la_ssize_t>(n);
}

// An archive written by libarchive's own writer, with names in UTF-8 (a
// zip's marked as such) as a tool in a UTF-8 locale writes them; the reader
// runs in the tests' "C" locale.
std::string build(ArchiveFormat format, const std::vector<Entry>& entries) {
  // Made once and kept for the life of the process, as every call of build() uses it.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  // Changes the locale of this thread only. It must be put back before returning, or the reader
  // under test would run in UTF-8 too.
  const locale_t previous = ::uselocale(utf8);
  std::string out;
  struct archive* a = archive_write_new();
  if (format == ArchiveFormat::Zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    if (format == ArchiveFormat::TarGz) archive_write_add_filter_gzip(a);
  }
  // A last block size of 1 means no padding, so the output ends where the format ends.
  archive_write_set_bytes_in_last_block(a, 1);
  EXPECT_EQ(archive_write_open(a, &out, nullptr, appendTo, nullptr), ARCHIVE_OK) << archive_error_string(a);
  for (const auto& e : entries) {
    struct archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    archive_entry_set_filetype(ae, e.type);
    archive_entry_set_perm(ae, e.type == AE_IFDIR ? 0755 : 0644);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(ae, e.link.c_str());
    if (e.type == AE_IFREG && !e.link.empty()) archive_entry_set_hardlink(ae, e.link.c_str());
    if (e.type == AE_IFCHR) archive_entry_set_rdev(ae, makedev(1, 3));
    if (e.type == AE_IFREG) archive_entry_set_size(ae, static_cast<la_int64_t>(e.data.size()));
    EXPECT_EQ(archive_write_header(a, ae), ARCHIVE_OK) << e.name << ": " << archive_error_string(a);
    if (!e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(ae);
  }
  // Closing writes the end of the archive and whatever is still buffered through appendTo, so out
  // is complete only after this call.
  archive_write_close(a);
  archive_write_free(a);
  ::uselocale(previous);
  return out;
}

// Hands out `bytes` in pieces of `piece` bytes; counts what it gave.
class StringSource final : public store::ArchiveSource {
 public:
  // Despite its name, failAt is the error text: if it is not empty, read() returns it once at
  // least half of the bytes are out.
  explicit StringSource(std::string bytes, std::size_t piece = 4096, std::string failAt = {})
      : bytes_(std::move(bytes)), piece_(piece), fail_(std::move(failAt)) {}
  std::expected<std::string_view, std::string> read() override {
    if (!fail_.empty() && pos_ >= bytes_.size() / 2) return std::unexpected(fail_);
    // At the end n is 0, and the empty view tells the reader that no more will come.
    const std::size_t n = std::min(piece_, bytes_.size() - pos_);
    // The view points into bytes_, so it holds only as long as this source does.
    std::string_view out(bytes_.data() + pos_, n);
    pos_ += n;
    return out;
  }
  std::size_t delivered() const { return pos_; }

 private:
  std::string bytes_;
  std::size_t piece_;
  std::string fail_;
  std::size_t pos_ = 0;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives each test a fresh folder with the staging folder inside it. Files that a test makes for
// itself go directly under root_, where they do not disturb the checks on staging_, and TearDown
// removes both.
class Archive : public testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/quorvel-archive-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    staging_ = root_ + "/tmp";
    fs::create_directory(staging_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The limits are, in order, bytes per file, bytes in total and number of files: here 1 MiB, 8
  // MiB and 100. The source is gone when this returns, so the result must not depend on it.
  std::expected<store::StagedFiles, ArchiveError> read(ArchiveFormat f, std::string bytes, std::size_t piece = 4096,
                                                       store::ArchiveLimits limits = {1 << 20, 8 << 20, 100}) {
    StringSource src(std::move(bytes), piece);
    return store::readArchive(src, f, limits, staging_);
  }

  // Lists only the top level of the staging folder, in no particular order.
  std::vector<std::string> stagedNames() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(staging_)) names.push_back(e.path().filename().string());
    return names;
  }

  std::string root_, staging_;
};

constexpr ArchiveFormat kAll[] = {ArchiveFormat::Tar, ArchiveFormat::TarGz, ArchiveFormat::Zip};

TEST_F(Archive, EveryFormatStagesItsFilesWithSizeAndHash) {
  const std::string big(300 * 1024, 'x');  // more than one read buffer
  const std::vector<Entry> entries = {
      dir("./"),       {"./index.html", "<h1>hi</h1>"}, dir("./css/"), {"./css/site.css", "body{}"},
      {"docs/a b.txt", big}, {"empty", ""},          {"caf\xc3\xa9.txt", "utf-8 name"},
  };
  // The result of each round is destroyed before the next begins, so the staging folder holds one
  // tree at a time.
  for (ArchiveFormat f : kAll) {
    SCOPED_TRACE(formatName(f));
    // Tiny pieces: entries and their data straddle every read.
    auto got = read(f, build(f, entries), f == ArchiveFormat::Zip ? 4096 : 7);
    ASSERT_TRUE(got) << got.error().message;
    std::vector<std::string> paths;
    for (const auto& s : got->files) paths.push_back(s.Path);
    // Files come in archive order with "./" removed, and folder entries are not listed.
    EXPECT_EQ(paths, (std::vector<std::string>{"index.html", "css/site.css", "docs/a b.txt", "empty", "caf\xc3\xa9.txt"}));
    for (const auto& s : got->files) {
      SCOPED_TRACE(s.Path);
      // Compared by ending, since the entry "./index.html" is staged as "index.html".
      auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.name.ends_with(s.Path); });
      ASSERT_NE(it, entries.end());
      const std::string& want = it->data;
      EXPECT_EQ(s.Size, static_cast<std::int64_t>(want.size()));
      EXPECT_EQ(s.Sha256, crypto::sha256Hex(want).value());
      EXPECT_EQ(readFile(s.Tmp), want);
      EXPECT_EQ(s.Tmp, got->Tree + "/" + s.Path) << "written at its place in the new tree";
    }
    // The tree alone is left in the staging folder (the zip spool is gone),
    // marked as a new tree that a deploy can put in place as it is.
    EXPECT_EQ(stagedNames(), std::vector<std::string>{fs::path(got->Tree).filename().string()});
    EXPECT_EQ(fs::path(got->Tree).parent_path(), fs::path(staging_));
    EXPECT_TRUE((fs::status(got->Tree).permissions() & fs::perms::sticky_bit) != fs::perms::none);
  }
  EXPECT_TRUE(stagedNames().empty()) << "StagedFiles deletes what was not moved";
}

TEST_F(Archive, RefusedEntriesRefuseTheWholeArchive) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string message;
    // Cases that leave this out run in all three formats.
    std::vector<ArchiveFormat> formats = {ArchiveFormat::Tar, ArchiveFormat::TarGz, ArchiveFormat::Zip};
  };
  const std::vector<ArchiveFormat> tarOnly = {ArchiveFormat::Tar, ArchiveFormat::TarGz};
  const Case cases[] = {
      {"climbs", {{"ok.txt", "fine"}, {"../x", "up"}}, "invalid archive: ../x: path climbs out of the archive"},
      {"climbs after a folder", {{"a/../../x", "up"}}, "invalid archive: a/../../x: path climbs out of the archive"},
      // (A zip reader turns backslashes into slashes itself.)
      {"climbs with backslashes", {{"..\\x", "up"}}, "invalid archive: ..\\x: path climbs out of the archive", tarOnly},
      {"absolute", {{"/etc/x", "abs"}}, "invalid archive: /etc/x: absolute path"},
      {"absolute folder", {dir("/etc/")}, "invalid archive: /etc/: absolute path"},
      {"symbolic link", {{"ok.txt", "fine"}, {"link", "", AE_IFLNK, "/etc/passwd"}},
       "invalid archive: link: symbolic link"},
      {"hard link", {{"ok.txt", "fine"}, {"hard", "", AE_IFREG, "ok.txt"}}, "invalid archive: hard: hard link", tarOnly},
      {"character device", {{"null", "", AE_IFCHR}}, "invalid archive: null: character device", tarOnly},
      {"fifo", {{"pipe", "", AE_IFIFO}}, "invalid archive: pipe: FIFO", tarOnly},
      {"same path after cleaning", {{"a/b", "1"}, {"./a/b", "2"}}, "invalid archive: ./a/b: same file as a/b"},
      {"same path by slashes", {{"a//b", "1"}, {"a/./b", "2"}}, "invalid archive: a/./b: same file as a//b"},
      {"file under a file", {{"a", "1"}, {"a/b", "2"}}, "invalid archive: a/b: lies under the file a"},
      {"file over a folder", {{"a/b", "1"}, {"./a", "2"}}, "invalid archive: ./a: a folder of other entries"},
      {"no path left", {{"a/..", "x"}}, "invalid archive: a/..: invalid path"},
  };
  for (const auto& c : cases) {
    for (ArchiveFormat f : c.formats) {
      SCOPED_TRACE(std::string(c.name) + " in " + formatName(f));
      auto got = read(f, build(f, c.entries));
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, ArchiveError::Kind::Invalid);
      // Messages spell names as the archive does: "a//b" and "a/./b" both clean to a/b, but each
      // is quoted as written.
      EXPECT_EQ(got.error().message, c.message);
      // Some cases put a good file ahead of the refused entry, so this also covers files that had
      // been accepted before the refusal.
      EXPECT_TRUE(stagedNames().empty());
    }
  }
}

// A ustar archive written in the tests' "C" locale: its names are the bytes
// given, whatever their encoding.
std::string ustarOf(const std::string& name, const std::string& data) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_ustar(a);
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(a, &out, nullptr, appendTo, nullptr);
  struct archive_entry* ae = archive_entry_new();
  // Takes the name as raw bytes, which lets a test write names that are not UTF-8.
  archive_entry_copy_pathname(ae, name.c_str());
  archive_entry_set_filetype(ae, AE_IFREG);
  archive_entry_set_perm(ae, 0644);
  archive_entry_set_size(ae, static_cast<la_int64_t>(data.size()));
  EXPECT_EQ(archive_write_header(a, ae), ARCHIVE_OK) << archive_error_string(a);
  archive_write_data(a, data.data(), data.size());
  archive_entry_free(ae);
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// Entry names are held to the rules of an upload's path, and control
// characters are refused besides; the answer does not repeat the name.
TEST_F(Archive, EntryNamesPassTheUploadPathCheck) {
  struct Case {
    const char* name;
    std::string entry;
    std::string message;
  };
  const std::string control = "invalid path: contains a control character";
  // The limit of 255 bytes holds for one path element and not for the whole path: "d/" plus 255
  // bytes is 257 and passes.
  const Case cases[] = {
      {"an element of 255 bytes", "d/" + std::string(255, 'e'), ""},
      {"an element of 300 bytes", "d/" + std::string(300, 'e'), "invalid path: an element is longer than 255 bytes"},
      {"escape", "\x1b]0;title\x07.html", control},
      {"newline", "a\nb.txt", control},
      {"tab", "a\tb.txt", control},
      {"delete", "del\x7f.txt", control},
      {"in a folder's name", "d\x01/a.txt", control},
  };
  for (const auto& c : cases) {
    for (ArchiveFormat f : kAll) {
      SCOPED_TRACE(std::string(c.name) + " in " + formatName(f));
      auto got = read(f, build(f, {{"ok.txt", "fine"}, {c.entry, "x"}}));
      if (c.message.empty()) {
        ASSERT_TRUE(got) << got.error().message;
        // The entry under test is written after "ok.txt", so it is the last file.
        EXPECT_EQ(got->files.back().Path, c.entry);
        continue;
      }
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, ArchiveError::Kind::Invalid);
      EXPECT_EQ(got.error().message, c.message);
      EXPECT_TRUE(stagedNames().empty());
    }
  }
  // A folder entry of such a name is refused too, though no file is written for it.
  auto folder = read(ArchiveFormat::Tar, build(ArchiveFormat::Tar, {dir("d\x1b/")}));
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, control);
  // Bytes that are not UTF-8, as a tar written in another encoding has them.
  for (const std::string name : {"caf\xe9.html", "d/\xff"}) {
    SCOPED_TRACE(name);
    auto got = read(ArchiveFormat::Tar, ustarOf(name, "x"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "invalid path: not valid UTF-8");
    EXPECT_TRUE(stagedNames().empty());
  }
}

TEST_F(Archive, LimitsStopTheReadingWithTheirOwnKinds) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    store::ArchiveLimits limits;
    ArchiveError::Kind kind;  // or Invalid for "accepted"
    std::string message;
  };
  const std::string ten(10, 'a');
  const auto ok = ArchiveError::Kind::Invalid;
  // Each limit is reached exactly and then passed by one: two files of 10 bytes fit a total of 20,
  // and one byte more is refused. Folders do not count as files, so "d/" with two files passes a
  // count of 2.
  const Case cases[] = {
      {"file at the limit", {{"a", ten}}, {10, 100, 10}, ok, ""},
      {"file past the limit", {{"ok", "1"}, {"d/big.bin", ten + "a"}}, {10, 100, 10}, ArchiveError::Kind::FileTooLarge,
       "file \"d/big.bin\" exceeds MAX_FILE_BYTES (10 B)"},
      {"total at the bound", {{"a", ten}, {"b", ten}}, {10, 20, 10}, ok, ""},
      {"total past the bound", {{"a", ten}, {"b", ten}, {"c", "x"}}, {10, 20, 10}, ArchiveError::Kind::TotalTooLarge,
       "archive expands past 20 B"},
      {"count at the limit", {dir("d/"), {"d/a", "1"}, {"d/b", "2"}}, {10, 100, 2}, ok, ""},
      {"count past the limit", {{"a", "1"}, {"b", "2"}, {"c", "3"}}, {10, 100, 2}, ArchiveError::Kind::TooManyFiles,
       "archive holds more than 2 files"},
  };
  for (const auto& c : cases) {
    for (ArchiveFormat f : kAll) {
      SCOPED_TRACE(std::string(c.name) + " in " + formatName(f));
      auto got = read(f, build(f, c.entries), 4096, c.limits);
      if (c.message.empty()) {
        ASSERT_TRUE(got) << got.error().message;
        continue;
      }
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, c.kind);
      EXPECT_EQ(got.error().message, c.message);
      EXPECT_TRUE(stagedNames().empty());
    }
  }
}

// A zip whose directory says its one entry holds `declared` bytes.
std::string understated(std::string zip, std::uint32_t declared) {
  // The first signature marks an entry in the zip's central directory, the second the header in
  // front of the data. The first match is taken, so this suits a zip with one entry.
  for (const std::string& sig : {std::string("PK\1\2", 4), std::string("PK\3\4", 4)}) {
    const std::size_t at = zip.find(sig);
    // The size field lies 24 bytes into a directory entry and 22 into a local header; the third
    // signature byte tells them apart.
    const std::size_t field = at + (sig[2] == 1 ? 24 : 22);  // uncompressed size
    // A local header holds zero here when the sizes are written after the data, and is then left
    // as it is.
    if (at == std::string::npos || zip.compare(field, 4, std::string(4, '\0')) == 0) continue;  // sizes follow the data
    // Zip numbers are stored low byte first: 1000 is 0x3E8 and becomes E8 03 00 00.
    for (int i = 0; i < 4; ++i) zip[field + i] = static_cast<char>(declared >> (8 * i));
  }
  return zip;
}

TEST_F(Archive, ExpansionStopsAtTheBound) {
  // 64 MiB of zeros compress to a few hundred KiB.
  const std::string zeros(64 << 20, '\0');
  struct Case {
    const char* name;
    ArchiveFormat format;
    std::string bytes;
  };
  const std::string zip = build(ArchiveFormat::Zip, {{"zeros", zeros}});
  const Case cases[] = {
      {"tar", ArchiveFormat::Tar, build(ArchiveFormat::Tar, {{"small", "x"}, {"zeros", zeros}})},
      {"tar.gz", ArchiveFormat::TarGz, build(ArchiveFormat::TarGz, {{"small", "x"}, {"zeros", zeros}})},
      {"zip", ArchiveFormat::Zip, zip},
      // Sizes in the directory are claims: what counts is what inflates.
      {"zip that understates its size", ArchiveFormat::Zip, understated(zip, 1000)},
  };
  // Makes sure that understated() changed something; otherwise the last case would only repeat the
  // one before it.
  ASSERT_NE(cases[3].bytes, zip);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StringSource src(c.bytes, 4096);
    // The file limit of 1 GiB is far above the 64 MiB entry, so only the total of 1 MiB can stop
    // the reading.
    auto got = store::readArchive(src, c.format, {1 << 30, 1 << 20, 10}, staging_);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ArchiveError::Kind::TotalTooLarge);
    EXPECT_EQ(got.error().message, "archive expands past 1.0 MB");
    // A stream is read no further than the bound (a zip is spooled whole).
    if (c.format != ArchiveFormat::Zip) {
      // A quarter leaves room for reading ahead: the plain tar may deliver about 16 MiB before
      // this fails, against a bound of 1 MiB.
      EXPECT_LT(src.delivered(), c.bytes.size() / 4);
    }
    EXPECT_TRUE(stagedNames().empty());
  }
}

TEST_F(Archive, BrokenInputLeavesNothingStaged) {
  // Incompressible, so that half the archive is half of the files' data.
  std::string noise(100000, '\0');
  std::uint32_t x = 12345;
  // Takes the top byte of each step of a linear congruential generator. Unsigned overflow wraps by
  // definition, and the seed is constant, so every run gets the same bytes.
  for (char& c : noise) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  const std::vector<Entry> two = {{"a", noise.substr(0, 50000)}, {"b", noise.substr(50000)}};
  for (ArchiveFormat f : kAll) {
    SCOPED_TRACE(formatName(f));
    const std::string good = build(f, two);

    StringSource failing(good, 1000, "http: request body too large");
    auto got = store::readArchive(failing, f, {1 << 20, 1 << 20, 10}, staging_);
    ASSERT_FALSE(got);
    // A failure of the source keeps its own kind and its text unchanged, whereas damaged archive
    // bytes give Invalid with a prefix.
    EXPECT_EQ(got.error().kind, ArchiveError::Kind::Source);
    EXPECT_EQ(got.error().message, "http: request body too large");
    EXPECT_TRUE(stagedNames().empty());

    // Three kinds of damage: text that is no archive, an archive cut in half, and no bytes at all.
    for (const std::string& bad : {std::string("this is not an archive at all"), good.substr(0, good.size() / 2),
                                   std::string()}) {
      SCOPED_TRACE(bad.size());
      auto r = read(f, bad);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, ArchiveError::Kind::Invalid);
      EXPECT_TRUE(r.error().message.starts_with("invalid archive: ")) << r.error().message;
      // Errors from work on staged files could carry their path; the message must not show it.
      EXPECT_EQ(r.error().message.find(staging_), std::string::npos) << r.error().message;
      EXPECT_TRUE(stagedNames().empty());
    }
  }
}

// What the common tools write: "./" entries from `tar -C site -cf - .`,
// folder entries from `zip -r`.
TEST_F(Archive, ArchivesFromTheCommandLineTools) {
  const std::string site = root_ + "/site";
  fs::create_directories(site + "/css");
  std::ofstream(site + "/index.html") << "<p>home</p>";
  std::ofstream(site + "/css/site.css") << "p{}";
  struct Tool {
    ArchiveFormat format;
    std::string tool, command;
  };
  // The tar runs use this name as well, because read() is told the format and does not look at the
  // extension.
  const std::string out = root_ + "/out.zip";  // zip adds the extension otherwise
  const Tool tools[] = {
      {ArchiveFormat::Tar, "tar", "tar -C " + site + " -cf " + out + " ."},
      {ArchiveFormat::TarGz, "tar", "tar -C " + site + " -czf " + out + " ."},
      {ArchiveFormat::Zip, "zip", "cd " + site + " && zip -qr " + out + " ."},
  };
  for (const auto& t : tools) {
    SCOPED_TRACE(t.command);
    // zip adds to an archive that already exists, so a tar left from the round before would make
    // it fail.
    fs::remove(out);
    // A missing tool skips its case instead of failing the test.
    if (std::system(("command -v " + t.tool + " >/dev/null").c_str()) != 0) {
      std::printf("skipped: %s is not installed\n", t.tool.c_str());
      continue;
    }
    ASSERT_EQ(std::system(t.command.c_str()), 0);
    auto got = read(t.format, readFile(out));
    ASSERT_TRUE(got) << got.error().message;
    std::vector<std::string> paths;
    for (const auto& s : got->files) paths.push_back(s.Path);
    // The tools write entries in directory order, which is not fixed, so the paths are sorted
    // before comparing.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"css/site.css", "index.html"}));
  }
}

// A request body served from memory in pieces, each read completing at once.
class MemoryBody : public http::BodyReader {
 public:
  explicit MemoryBody(std::string body) : body_(std::move(body)) {}
  void setLimit(std::uint64_t) override {}
  boost::asio::awaitable<std::expected<std::size_t, http::BodyError>> read(char* buf, std::size_t size) override {
    // Gives at most 1000 bytes a call, even into a larger buffer, and 0 at the end of the body.
    const std::size_t n = std::min({size, std::size_t{1000}, body_.size() - pos_});
    std::memcpy(buf, body_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  std::size_t consumed() const { return pos_; }

 private:
  std::string body_;
  std::size_t pos_ = 0;
};

// The assembly a deploy uses: the body read in the coroutine, the archive on
// the pipe's thread.
// A tar.gz is inflated ahead of the tar reader: what it accepts and refuses
// stays what libarchive's gzip reading gives.
TEST_F(Archive, GzipStreamsReadAsLibarchiveReadsThem) {
  std::string noise(1536 * 1024, '\0');  // more than the inflated blocks handed over at once
  std::uint32_t x = 99;
  for (char& c : noise) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  const std::vector<Entry> entries = {{"a.txt", "first"}, {"d/noise.bin", noise}};
  const std::string tar = build(ArchiveFormat::Tar, entries);
  // Uses the gzip program, so the input does not come from the library that reads it. With -n no
  // name or time is stored, which keeps the header at 10 bytes and puts byte 40, changed below,
  // inside the compressed data.
  const auto gzip = [&](const std::string& bytes) {
    const std::string in = root_ + "/in", out = root_ + "/in.gz";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // gzip opens it.
    std::ofstream(in, std::ios::binary) << bytes;
    EXPECT_EQ(std::system(("gzip -nc " + in + " > " + out).c_str()), 0);
    return readFile(out);
  };
  const std::string gz = gzip(tar);
  std::string corrupt = gz;
  corrupt[40] = static_cast<char>(~corrupt[40]);  // early in the first block's code tables
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;  // empty: accepted
  };
  // The cut at 70000 falls inside the data of d/noise.bin, so that file continues from one gzip
  // member into the next. A plain tar passes under the TarGz format too.
  const Case cases[] = {
      {"one member", gz, ""},
      // gzip -c a b > both.gz: the members read as one stream.
      {"two members", gzip(tar.substr(0, 70000)) + gzip(tar.substr(70000)), ""},
      {"not compressed at all", tar, ""},
      {"truncated", gz.substr(0, gz.size() / 3), "invalid archive: truncated gzip input"},
      {"corrupt", corrupt, "invalid archive: gzip decompression failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The noise is 1.5 MiB, more than the default file limit of read(), so larger limits are
    // passed.
    auto got = read(ArchiveFormat::TarGz, c.bytes, 1000, {4 << 20, 8 << 20, 10});
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, ArchiveError::Kind::Invalid);
      EXPECT_EQ(got.error().message, c.error);
      EXPECT_TRUE(stagedNames().empty());
      continue;
    }
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(got->files.size(), 2u);
    EXPECT_EQ(got->files[1].Path, "d/noise.bin");
    EXPECT_EQ(got->files[1].Sha256, crypto::sha256Hex(noise).value());
    EXPECT_EQ(readFile(got->files[1].Tmp), noise);
  }
}

// Hands out part of `bytes`, then waits in read() as a stalled client's body
// does, until interrupted (or let go by the test).
class StallingSource final : public store::ArchiveSource {
 public:
  // before must not exceed the size of bytes, since read() does not check it against the end.
  StallingSource(std::string bytes, std::size_t before) : bytes_(std::move(bytes)), before_(before) {}
  std::expected<std::string_view, std::string> read() override {
    if (pos_ < before_) {
      const std::size_t n = std::min<std::size_t>(4096, before_ - pos_);
      pos_ += n;
      // pos_ has already moved on, so the piece starts n bytes before it.
      return std::string_view(bytes_.data() + pos_ - n, n);
    }
    std::unique_lock lock(mu_);
    // The condition is also checked before sleeping, so an interrupt that came earlier ends the
    // wait at once.
    cv_.wait(lock, [&] { return stopped_; });
    return std::unexpected(std::string("interrupted"));
  }
  void interrupt() override { letGo(); }
  void letGo() {
    {
      std::lock_guard lock(mu_);
      // Set under the mutex, so the change cannot slip in between the waiter's check and its sleep
      // and leave it asleep.
      stopped_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::string bytes_;
  std::size_t before_, pos_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// A tar.gz refused early answers at once, though the rest of the body has
// not come: the inflating ahead is stopped in the middle of its wait.
TEST_F(Archive, RefusedTarGzDoesNotWaitForTheRestOfTheBody) {
  std::string noise(1 << 20, '\0');
  std::uint32_t x = 7;
  for (char& c : noise) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  // The link comes first, so the little that the source delivers is enough for the refusal.
  const std::string gz = build(ArchiveFormat::TarGz, {{"link", "", AE_IFLNK, "/"}, {"noise.bin", noise}});
  StallingSource source(gz, 100000);  // less than the inflated blocks hold
  // Runs on another thread so that this one can give up waiting.
  auto reading = std::async(std::launch::async, [&] {
    return store::readArchive(source, ArchiveFormat::TarGz, {4 << 20, 8 << 20, 10}, staging_);
  });
  const bool answered = reading.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // On a timeout the source is released, or get() below would block and the test would hang
  // instead of failing.
  if (!answered) source.letGo();
  auto got = reading.get();
  EXPECT_TRUE(answered) << "the reading waited for body bytes that never came";
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "invalid archive: link: symbolic link");
  EXPECT_TRUE(stagedNames().empty());
}

TEST_F(Archive, ReadFromARequestBodyThroughThePipe) {
  const std::string noise(200000, 'n');
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"accepted", {{"index.html", "<p>x</p>"}, {"big.bin", noise}}, ""},
      {"refused at the first entry", {{"link", "", AE_IFLNK, "/"}, {"big.bin", noise}, {"more.bin", noise}},
       "invalid archive: link: symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tar = build(ArchiveFormat::Tar, c.entries);
    MemoryBody body(tar);
    // Filled in on the pipe's thread and read here only after ctx.run() has returned.
    std::optional<std::expected<store::StagedFiles, ArchiveError>> got;
    boost::asio::io_context ctx;
    bool bodyOk = false;
    boost::asio::co_spawn(ctx,
                          http::readBodyOnThread(body,
                                                 [&](http::BodyPipe& pipe) {
                                                   store::BodyPipeSource source(pipe);
                                                   got.emplace(store::readArchive(source, ArchiveFormat::Tar,
                                                                                  {1 << 20, 1 << 20, 10}, staging_));
                                                 }),
                          [&](std::exception_ptr e, std::expected<void, http::BodyError> r) {
                            // Rethrown from the completion handler, an exception leaves ctx.run()
                            // and fails the test.
                            if (e) std::rethrow_exception(e);
                            bodyOk = r.has_value();
                          });
    ctx.run();
    ASSERT_TRUE(got);
    // Holds for the refused archive as well: turning down the contents is not a failure of the
    // body.
    EXPECT_TRUE(bodyOk);
    if (c.error.empty()) {
      ASSERT_TRUE(*got) << (*got).error().message;
      ASSERT_EQ((*got)->files.size(), 2u);
      EXPECT_EQ((*got)->files[1].Sha256, crypto::sha256Hex(noise).value());
    } else {
      ASSERT_FALSE(*got);
      EXPECT_EQ((*got).error().message, c.error);
      EXPECT_LT(body.consumed(), tar.size() / 2) << "the rest of the body is left unread";
    }
    // Destroys the StagedFiles, which deletes its tree; without this the accepted case would still
    // have one staged.
    got.reset();
    EXPECT_TRUE(stagedNames().empty());
  }
}

TEST(ArchiveFormatFor, Table) {
  struct Case {
    std::string contentType;
    std::optional<ArchiveFormat> want;
  };
  // Letter case, surrounding spaces and parameters after a semicolon are ignored, but the type
  // itself must match exactly: application/x-gzip is not taken for application/gzip.
  const Case cases[] = {
      {"application/x-tar", ArchiveFormat::Tar},
      {"Application/X-Tar; charset=binary", ArchiveFormat::Tar},
      {"application/gzip", ArchiveFormat::TarGz},
      {" application/zip ", ArchiveFormat::Zip},
      {"application/zip;", ArchiveFormat::Zip},
      {"application/x-gzip", std::nullopt},
      {"application/octet-stream", std::nullopt},
      {"multipart/form-data; boundary=x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contentType);
    EXPECT_EQ(store::archiveFormatFor(c.contentType), c.want);
  }
}

}  // namespace
