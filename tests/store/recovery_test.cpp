// recoverPlacements over the states a process can leave behind when it dies
// while storing an upload: each rename done or not, the transaction committed
// or not, the journal cut short, the journal still held by a live process.
// The journals are written through the encoder, as a placement writes them.
#include "store/recovery.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "store/journal.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Answers txid_status for the transactions it knows.
class StatusDb final : public pg::Querier {
 public:
  std::map<std::string, std::string> status;
  int asked = 0;
  asio::awaitable<std::expected<pg::Result, pg::Error>> run(std::string_view, std::vector<pg::Param> params) override {
    ++asked;
    const std::string xid = params.at(0).text().value_or("");
    const std::string value = status.count(xid) ? status[xid] : "unknown";
    PGresult* r = PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK);
    PGresAttDesc column{};
    column.name = const_cast<char*>("status");
    column.typid = 25;
    column.typlen = -1;
    column.atttypmod = -1;
    PQsetResultAttrs(r, 1, &column);
    PQsetvalue(r, 0, 0, const_cast<char*>(value.data()), static_cast<int>(value.size()));
    co_return pg::Result(r);
  }
};

class NoWait final : public foundation::StartupContext {
 public:
  bool cancelled() const override { return false; }
  asio::awaitable<bool> sleep(std::chrono::milliseconds) override { co_return false; }
};

std::vector<std::string> recover(const std::string& dataDir, StatusDb& db) {
  NoWait ctx;
  asio::io_context io;
  std::vector<std::string> log;
  asio::co_spawn(io, store::recoverPlacements(ctx, dataDir, db), [&](std::exception_ptr e, std::vector<std::string> l) {
    if (e) std::rethrow_exception(e);
    log = std::move(l);
  });
  io.run();
  return log;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return "<none>";
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::uint64_t inode(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

store::PlacementStep step(const fs::path& dest, const fs::path& kept, std::uint64_t keptInode, std::uint64_t ours) {
  return {dest.string(), kept.string(), keptInode, ours};
}

class Recovery : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quorvel-recovery-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    data = tmpl;
    tmp = data / "tmp";
    dir = data / "artifacts" / "0b8e2c1a-5d3f-4a7b-9c6e-1f2a3b4c5d6e";
    fs::create_directories(tmp);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(data); }

  // The journal of a placement into `dir`.
  std::string journal(const std::string& xid, bool newFolder, std::vector<std::string> staged,
                      std::vector<store::PlacementStep> steps) {
    return store::encodePlacementRecord({xid, dir.string(), newFolder, std::move(staged), std::move(steps)});
  }
  std::vector<std::string> leftInStaging() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp)) out.push_back(e.path().filename().string());
    return out;
  }

  fs::path data, tmp, dir;
};

// A replaced file: "old" was at index.html, "new" comes in through a staged file.
TEST_F(Recovery, AReplacedFileInEveryStateOfItsTwoRenames) {
  enum Step { AsideNameMade, OldMovedAside, NewMovedIn };
  struct Case {
    const char* name;
    Step step;
    const char* status;
    std::string want;  // index.html afterwards
  };
  const Case cases[] = {
      {"aborted before the old file moved", AsideNameMade, "aborted", "old"},
      {"aborted between the renames", OldMovedAside, "aborted", "old"},
      {"aborted after both renames", NewMovedIn, "aborted", "old"},
      {"never known (a lost transaction id)", NewMovedIn, "unknown", "old"},
      {"committed", NewMovedIn, "committed", "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dest = dir / "index.html", kept = tmp / "up-100", staged = tmp / "up-200";
    write(dest, "old");
    write(staged, "new");
    write(kept, "");  // the exclusively created name the old file is renamed over
    const std::uint64_t oldInode = inode(dest), newInode = inode(staged);
    if (c.step >= OldMovedAside) fs::rename(dest, kept);
    if (c.step >= NewMovedIn) fs::rename(staged, dest);
    write(tmp / "journal-1", journal("77", false, {staged.string()}, {step(dest, kept, oldInode, newInode)}));
    StatusDb db;
    db.status["77"] = c.status;
    EXPECT_EQ(recover(data.string(), db), std::vector<std::string>{});
    EXPECT_EQ(read(dest), c.want);
    EXPECT_EQ(leftInStaging(), std::vector<std::string>{});
  }
}

TEST_F(Recovery, NewFilesAndNewFolders) {
  // A file new to an existing artifact goes when the transaction did not
  // commit; a file another request put there since is not touched.
  const fs::path mine = dir / "new.txt", theirs = dir / "later.txt", staged = tmp / "up-1", other = tmp / "up-2";
  write(staged, "mine");
  write(other, "never placed");
  const std::uint64_t myInode = inode(staged);
  fs::rename(staged, mine);
  write(theirs, "someone else's");
  write(tmp / "journal-1",
        journal("5", false, {other.string()}, {step(mine, "", 0, myInode), step(theirs, "", 0, 123456789)}));
  StatusDb db;
  db.status["5"] = "aborted";
  recover(data.string(), db);
  EXPECT_FALSE(fs::exists(mine));
  EXPECT_EQ(read(theirs), "someone else's");
  EXPECT_EQ(leftInStaging(), std::vector<std::string>{});

  // The folder of an artifact that was never committed goes as a whole.
  write(dir / "a" / "b.txt", "b");
  write(tmp / "journal-2", journal("6", true, {}, {step(dir / "a" / "b.txt", "", 0, inode(dir / "a" / "b.txt"))}));
  db.status["6"] = "aborted";
  recover(data.string(), db);
  EXPECT_FALSE(fs::exists(dir));

  // Committed, the same files stay.
  write(dir / "c.txt", "c");
  write(tmp / "journal-3", journal("7", true, {}, {step(dir / "c.txt", "", 0, inode(dir / "c.txt"))}));
  db.status["7"] = "committed";
  recover(data.string(), db);
  EXPECT_EQ(read(dir / "c.txt"), "c");
  EXPECT_EQ(leftInStaging(), std::vector<std::string>{});
}

TEST_F(Recovery, JournalsThatAreCutShortHeldOrUnsettled) {
  StatusDb db;
  // Cut off inside its last record: the records before it count.
  const fs::path dest = dir / "x.txt", staged = tmp / "up-9";
  write(staged, "x");
  const std::uint64_t x = inode(staged);
  fs::rename(staged, dest);
  const std::string cut = store::encodePlacementStep(step(dir / "y.txt", "", 0, 1));
  write(tmp / "journal-1", journal("8", false, {}, {step(dest, "", 0, x)}) + cut.substr(0, cut.size() / 2));
  db.status["8"] = "aborted";
  recover(data.string(), db);
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_FALSE(fs::exists(tmp / "journal-1"));

  // Cut off before its transaction was named: nothing was placed, the journal goes.
  const std::string head = journal("31337", false, {}, {});
  write(tmp / "journal-2", head.substr(0, head.find("31337")));
  recover(data.string(), db);
  EXPECT_FALSE(fs::exists(tmp / "journal-2"));

  // Held by a live process: left alone, not even looked up.
  write(dest, "live");
  write(tmp / "journal-3", journal("9", false, {}, {step(dest, "", 0, inode(dest))}));
  int fd = ::open((tmp / "journal-3").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  db.asked = 0;
  recover(data.string(), db);
  EXPECT_EQ(db.asked, 0);
  EXPECT_EQ(read(dest), "live");
  ::close(fd);

  // Still running after the wait: left for the next start, and said so.
  db.status["9"] = "in progress";
  auto log = recover(data.string(), db);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("still in progress"), std::string::npos) << log[0];
  EXPECT_EQ(read(dest), "live");
  EXPECT_TRUE(fs::exists(tmp / "journal-3"));
}

}  // namespace
