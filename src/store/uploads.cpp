#include "store/uploads.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "foundation/quote.h"
#include "foundation/util.h"
#include "hosting/mime.h"
#include "platform/http/multipart.h"
#include "store/limits.h"
#include "store/paths.h"

namespace store {

namespace {

constexpr std::uint64_t kBodySlack = 64ull * 1024 * 1024;
constexpr std::size_t kWriteBuffer = 256 * 1024;
constexpr std::size_t kRawRead = 256 * 1024;
constexpr int kNameAttempts = 10000;

std::string errnoText(int err) { return std::strerror(err); }

std::uint32_t random32() {
  std::uint32_t v = 0;
  auto* p = reinterpret_cast<unsigned char*>(&v);
  std::size_t got = 0;
  while (got < sizeof v) {
    ssize_t n = ::getrandom(p + got, sizeof v - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  return v;
}

// A new file "<prefix><random number>" in `dir`, created exclusively: an
// existing file is never reused. Fails with errno.
std::expected<std::pair<http::UniqueFd, std::string>, int> createUnique(const std::string& dir,
                                                                        std::string_view prefix = "up-") {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string path = dir + "/" + std::string(prefix) + std::to_string(random32());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{http::UniqueFd(fd), std::move(path)};
    if (errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

// One file being staged: bytes are buffered and written in large pieces; more
// than MaxFileBytes in total fails. Until finish() hands it over, the staged
// file is deleted when this goes away.
class Staging {
 public:
  static std::expected<Staging, std::string> open(const Server& s, std::string path, std::string ctype) {
    const std::string dir = stagingDir(s.cfg.DataDir);
    if (auto made = ensureDir(dir); !made) {
      // The folder's name stays in the server: only the reason is told.
      const std::string& e = made.error();
      std::size_t colon = e.rfind(": ");
      return std::unexpected("cannot create the staging folder: " + (colon == std::string::npos ? e : e.substr(colon + 2)));
    }
    auto file = createUnique(dir);
    if (!file) return std::unexpected("cannot create a staged file: " + errnoText(file.error()));
    return Staging(s, std::move(path), std::move(ctype), std::move(file->first), std::move(file->second));
  }

  Staging(Staging&& o) noexcept
      : path_(std::move(o.path_)), ctype_(std::move(o.ctype_)), fd_(std::move(o.fd_)),
        tmp_(std::exchange(o.tmp_, {})), max_(o.max_), size_(o.size_), buf_(std::move(o.buf_)) {}
  Staging& operator=(Staging&&) = delete;
  ~Staging() { discard(); }

  std::int64_t size() const { return size_; }

  std::expected<void, std::string> write(std::string_view bytes) {
    if (bytes.size() > static_cast<std::uint64_t>(max_ - size_)) {
      discard();
      return std::unexpected(fileTooLargeMessage(path_, max_));
    }
    size_ += static_cast<std::int64_t>(bytes.size());
    if (buf_.size() + bytes.size() <= kWriteBuffer) {
      buf_.append(bytes);
      return {};
    }
    if (auto r = flush(); !r) return r;
    if (bytes.size() >= kWriteBuffer / 2) return writeAll(bytes);
    buf_.append(bytes);
    return {};
  }

  // The staged file as an upload of this request.
  std::expected<Upload, std::string> finish() {
    if (auto r = flush(); !r) return std::unexpected(r.error());
    fd_.reset();  // a failure to close is ignored
    std::string type = ctype_.empty() || ctype_ == "application/octet-stream" ? hosting::mimeTypeFor(path_) : ctype_;
    Upload u{std::move(path_), size_, std::move(type), std::move(tmp_), false};
    tmp_.clear();
    return u;
  }

 private:
  Staging(const Server& s, std::string path, std::string ctype, http::UniqueFd fd, std::string tmp)
      : path_(std::move(path)), ctype_(std::move(ctype)), fd_(std::move(fd)), tmp_(std::move(tmp)),
        max_(s.cfg.MaxFileBytes) {
    buf_.reserve(kWriteBuffer);
  }

  std::expected<void, std::string> flush() {
    if (buf_.empty()) return {};
    auto r = writeAll(buf_);
    buf_.clear();
    return r;
  }

  std::expected<void, std::string> writeAll(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        std::string why = n < 0 ? errnoText(errno) : "short write";
        discard();
        return std::unexpected("reading upload: write: " + why);
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  void discard() {
    fd_.reset();
    if (!tmp_.empty()) ::unlink(tmp_.c_str());
    tmp_.clear();
    buf_.clear();
  }

  std::string path_, ctype_;
  http::UniqueFd fd_;
  std::string tmp_;
  std::int64_t max_;
  std::int64_t size_ = 0;
  std::string buf_;
};

// The file parts of a multipart form: each goes straight into a staged file.
// A part's stored path is its field name, or for the field "files" its file
// name; a part whose path is refused is skipped.
class FormFiles final : public http::multipart::FileParts {
 public:
  FormFiles(const Server& s, Uploads& out) : s_(s), out_(out) {}

  std::expected<void, std::string> begin(const http::multipart::PartHeader& part) override {
    current_.reset();
    std::string path = sanitizePath(part.formName == "files" ? part.fileName : part.formName);
    if (path.empty()) return {};
    auto st = Staging::open(s_, std::move(path), part.contentType);
    if (!st) return std::unexpected(std::move(st.error()));
    current_.emplace(std::move(*st));
    return {};
  }

  std::expected<void, std::string> data(std::string_view bytes) override {
    if (!current_) return {};
    auto r = current_->write(bytes);
    if (!r) current_.reset();
    return r;
  }

  std::expected<void, std::string> end() override {
    if (!current_) return {};
    auto u = current_->finish();
    current_.reset();
    if (!u) return std::unexpected(std::move(u.error()));
    out_.files.push_back(std::move(*u));
    return {};
  }

 private:
  const Server& s_;
  Uploads& out_;
  std::optional<Staging> current_;
};

// The raw body as one file.
awaitable<std::expected<Upload, std::string>> stageBody(const Server& s, http::BodyReader& body, std::string path,
                                                        std::string ctype) {
  auto st = Staging::open(s, std::move(path), std::move(ctype));
  if (!st) co_return std::unexpected(std::move(st.error()));
  auto buf = std::make_unique<char[]>(kRawRead);
  const std::uint64_t cutoff = static_cast<std::uint64_t>(s.cfg.MaxFileBytes) + 1;
  for (;;) {
    // Never ask for more than MaxFileBytes + 1 bytes in all: a longer body is
    // refused for its size, whatever lies beyond.
    const std::uint64_t left = cutoff - static_cast<std::uint64_t>(st->size());
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kRawRead, left));
    auto got = co_await body.read(buf.get(), want);
    if (!got) co_return std::unexpected("reading upload: " + got.error().message);
    if (*got == 0) break;
    if (auto w = st->write(std::string_view(buf.get(), *got)); !w) co_return std::unexpected(std::move(w.error()));
  }
  co_return st->finish();
}

}  // namespace

void cleanupUploads(std::vector<Upload>& files) {
  for (auto& u : files) {
    if (u.Moved || u.Tmp.empty()) continue;
    ::unlink(u.Tmp.c_str());
    u.Tmp.clear();
  }
}

Sizes sizesOf(const std::vector<Upload>& files) {
  Sizes sizes;
  for (const auto& u : files) sizes[u.Path] = u.Size;
  return sizes;
}

awaitable<std::expected<void, std::string>> parseUpload(const Server& s, http::Request& req, std::string& name,
                                                        Uploads& out) {
  name.clear();
  const std::int64_t quota = std::max<std::int64_t>(s.cfg.UserQuotaBytes, 0);
  const std::uint64_t limit = static_cast<std::uint64_t>(quota) + kBodySlack;
  http::BodyReader& body = *req.body;
  body.setLimit(limit);
  const std::string_view contentType = req.headers.get("Content-Type").value_or("");

  if (contentType.starts_with("multipart/form-data")) {
    FormFiles files(s, out);
    auto form = co_await http::multipart::readForm(body, contentType, files);
    if (!form) {
      cleanupUploads(out.files);
      out.files.clear();
      if (form.error().kind == http::multipart::FormError::Kind::Stopped) co_return std::unexpected(form.error().message);
      co_return std::unexpected("invalid multipart form: " + form.error().message);
    }
    // The query string's values come before the form's.
    if (auto q = req.queryParam("name")) {
      name = trimSpace(*q);
    } else {
      auto it = std::find_if(form->begin(), form->end(), [](const auto& f) { return f.name == "name"; });
      if (it != form->end()) name = trimSpace(it->value);
    }
    if (out.files.empty()) co_return std::unexpected(std::string("no files provided"));
    co_return std::expected<void, std::string>{};
  }

  std::string source = req.queryParam("path").value_or("");
  if (source.empty()) source = req.headers.get("X-File-Path").value_or("");
  std::string path = sanitizePath(source);
  if (path.empty()) path = "index.html";
  auto u = co_await stageBody(s, body, std::move(path), std::string(contentType));
  if (!u) co_return std::unexpected(std::move(u.error()));
  out.files.push_back(std::move(*u));
  co_return std::expected<void, std::string>{};
}

// --- storing

namespace {

// --- the journal
//
// Text lines, each complete line one record, fields separated by tabs and
// escaped (backslash, tab, line feed):
//   quorvel placement journal
//   xid     <transaction id>
//   folder  <artifact folder> <1 when made for a new artifact, else 0>
//   staged  <staged file of the request>                 one per upload
//   file    <dest> <kept or ""> <inode of kept> <inode of the file moved in>
// A "file" record is written before the renames it describes. Inode numbers
// tell, after a crash, which of the renames happened: the kept file is the
// one that was at dest, and a file at dest is ours when it has our inode.

constexpr std::string_view kJournalMagic = "quorvel placement journal";
constexpr std::string_view kJournalPrefix = "journal-";

std::string escapeField(std::string_view f) {
  std::string out;
  for (char c : f) {
    if (c == '\\') out += "\\\\";
    else if (c == '\t') out += "\\t";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::vector<std::string> splitRecord(std::string_view line) {
  std::vector<std::string> fields(1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\t') {
      fields.emplace_back();
    } else if (c == '\\' && i + 1 < line.size()) {
      char e = line[++i];
      fields.back() += e == 't' ? '\t' : e == 'n' ? '\n' : e;
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

std::string inodeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? std::to_string(st.st_ino) : "0";
}

}  // namespace

Placement::Placement(const Server& s, std::string dir, bool newFolder)
    : s_(s), dir_(std::move(dir)), newFolder_(newFolder) {}

Placement::~Placement() {
  if (!done_) undo();
  closeJournal();
}

std::expected<void, std::string> Placement::begin(std::string_view xid, const std::vector<Upload>& files) {
  const std::string staging = stagingDir(s_.cfg.DataDir);
  if (auto made = ensureDir(staging); !made) return std::unexpected(made.error());
  auto file = createUnique(staging, kJournalPrefix);
  if (!file) return std::unexpected("journal: " + errnoText(file.error()));
  journal_ = std::move(file->second);
  journalFd_ = file->first.release();
  // Held until the journal is gone: a live process's journal is never recovered.
  if (::flock(journalFd_, LOCK_EX | LOCK_NB) != 0) return std::unexpected("journal lock: " + errnoText(errno));
  std::string head = std::string(kJournalMagic) + "\n";
  head += "xid\t" + escapeField(xid) + "\n";
  head += "folder\t" + escapeField(dir_) + "\t" + (newFolder_ ? "1" : "0") + "\n";
  for (const auto& u : files)
    if (!u.Moved && !u.Tmp.empty()) head += "staged\t" + escapeField(u.Tmp) + "\n";
  return record(head);
}

std::expected<void, std::string> Placement::record(const std::string& line) {
  std::string_view left = line;
  while (!left.empty()) {
    ssize_t n = ::write(journalFd_, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected("journal: " + (n < 0 ? errnoText(errno) : std::string("short write")));
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void Placement::closeJournal() {
  if (journalFd_ < 0) return;
  ::unlink(journal_.c_str());
  ::close(journalFd_);
  journalFd_ = -1;
}

std::expected<void, std::string> Placement::place(const Upload& u, const std::string& dest) {
  if (!begun()) return std::unexpected(std::string("placement without a journal"));
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.dest == dest; });
  std::string keptInode = "0";
  bool first = it == entries_.end();
  std::optional<std::pair<http::UniqueFd, std::string>> aside;
  struct stat st {};
  if (first && ::lstat(dest.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      ::rmdir(dest.c_str());  // an empty folder gives way; a full one makes the rename fail
    } else {
      // Hold the old file aside: rename it over a fresh, exclusively created name.
      auto made = createUnique(stagingDir(s_.cfg.DataDir));
      if (!made) return std::unexpected("keeping " + dest + ": " + errnoText(made.error()));
      made->first.reset();
      aside = std::move(*made);
      keptInode = std::to_string(st.st_ino);
    }
  }
  const std::string kept = first ? (aside ? aside->second : std::string()) : it->kept;
  if (!first) keptInode = it->kept.empty() ? "0" : inodeOf(it->kept);
  if (auto r = record("file\t" + escapeField(dest) + "\t" + escapeField(kept) + "\t" + keptInode + "\t" +
                      inodeOf(u.Tmp) + "\n");
      !r) {
    if (aside) ::unlink(aside->second.c_str());
    return r;
  }
  if (first) {
    if (aside && ::rename(dest.c_str(), aside->second.c_str()) != 0) {
      int err = errno;
      ::unlink(aside->second.c_str());
      return std::unexpected("keeping " + dest + ": " + errnoText(err));
    }
    entries_.push_back(Entry{dest, kept, false});
    it = entries_.end() - 1;
  }
  if (::rename(u.Tmp.c_str(), dest.c_str()) != 0) return std::unexpected("rename to " + dest + ": " + errnoText(errno));
  it->placed = true;
  return {};
}

void Placement::undo() {
  if (done_) return;
  done_ = true;
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (!it->kept.empty()) {
      if (::rename(it->kept.c_str(), it->dest.c_str()) != 0) ::unlink(it->kept.c_str());
    } else if (it->placed) {
      ::unlink(it->dest.c_str());
    }
  }
  if (newFolder_) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  closeJournal();
}

void Placement::keep() {
  if (done_) return;
  done_ = true;
  for (const auto& e : entries_)
    if (!e.kept.empty()) ::unlink(e.kept.c_str());
  closeJournal();
}

awaitable<std::expected<void, std::string>> storeFiles(pg::Tx& tx, std::string_view artifactID,
                                                       std::vector<Upload>& files, Placement& placement) {
  const std::string& dir = placement.dir();
  if (!placement.begun()) {
    auto xid = co_await tx.queryRow("SELECT txid_current()::text");
    if (!xid) co_return std::unexpected(xid.error().message);
    if (auto j = placement.begin(xid->text(0), files); !j) co_return std::unexpected(j.error());
  }
  for (auto& u : files) {
    std::string dest = storedFile(dir, u.Path);
    if (!within(dir, dest)) co_return std::unexpected("unsafe path " + foundation::quoted(u.Path));
    auto row = co_await tx.exec(
        "INSERT INTO files(artifact_id, path, size, content_type, updated_at) VALUES ($1, $2, $3, $4, now()) "
        "ON CONFLICT (artifact_id, path) DO UPDATE SET size = EXCLUDED.size, content_type = EXCLUDED.content_type, "
        "updated_at = now()",
        artifactID, u.Path, u.Size, u.ContentType);
    if (!row) co_return std::unexpected(row.error().message);
    std::string parent = std::filesystem::path(dest).parent_path().string();
    if (auto made = ensureDir(parent); !made) co_return std::unexpected(made.error());
    if (auto placed = placement.place(u, dest); !placed) co_return std::unexpected(placed.error());
    u.Moved = true;
  }
  co_return std::expected<void, std::string>{};
}

namespace {

struct JournalFile {
  std::string dest, kept, keptInode;
  std::vector<std::string> ours;  // inodes of the files this request moved to dest
};

struct Journal {
  std::string xid, folder;
  bool newFolder = false;
  std::vector<std::string> staged;
  std::vector<JournalFile> files;  // in the order of their first placement
};

// The complete records of a journal; nothing when it is not one.
std::optional<Journal> readJournal(int fd) {
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  Journal j;
  std::size_t at = 0;
  bool magic = false;
  for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    std::string_view line(text.data() + at, nl - at);
    if (!magic) {
      if (line != kJournalMagic) return std::nullopt;
      magic = true;
      continue;
    }
    auto f = splitRecord(line);
    if (f[0] == "xid" && f.size() == 2) {
      j.xid = f[1];
    } else if (f[0] == "folder" && f.size() == 3) {
      j.folder = f[1];
      j.newFolder = f[2] == "1";
    } else if (f[0] == "staged" && f.size() == 2) {
      j.staged.push_back(f[1]);
    } else if (f[0] == "file" && f.size() == 5) {
      auto it = std::find_if(j.files.begin(), j.files.end(), [&](const JournalFile& e) { return e.dest == f[1]; });
      if (it == j.files.end()) {
        j.files.push_back(JournalFile{f[1], f[2], f[3], {}});
        it = j.files.end() - 1;
      }
      it->ours.push_back(f[4]);
    }
  }
  if (!magic || j.xid.empty()) return std::nullopt;
  return j;
}

// The transaction committed: only the replaced files are left to delete.
void finishCommitted(const Journal& j) {
  for (const auto& f : j.files)
    if (!f.kept.empty()) ::unlink(f.kept.c_str());
}

// The transaction did not commit: each dest gets back what was there.
void finishAborted(const Journal& j) {
  for (auto it = j.files.rbegin(); it != j.files.rend(); ++it) {
    if (!it->kept.empty() && inodeOf(it->kept) == it->keptInode) {
      ::rename(it->kept.c_str(), it->dest.c_str());
      continue;
    }
    // Not moved aside yet (the name holds an empty placeholder), or nothing was there.
    if (!it->kept.empty()) ::unlink(it->kept.c_str());
    const std::string at = inodeOf(it->dest);
    if (at != "0" && std::find(it->ours.begin(), it->ours.end(), at) != it->ours.end()) ::unlink(it->dest.c_str());
  }
  if (j.newFolder && !j.folder.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(j.folder, ec);
  }
}

}  // namespace

awaitable<std::vector<std::string>> recoverPlacements(foundation::StartupContext& ctx, std::string dataDir,
                                                      pg::Querier& db) {
  std::vector<std::string> log;
  const std::string staging = stagingDir(dataDir);
  std::vector<std::string> journals;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(staging, ec))
    if (e.path().filename().string().starts_with(kJournalPrefix)) journals.push_back(e.path().string());

  for (const auto& path : journals) {
    http::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // its process is alive
    auto j = readJournal(fd.get());
    if (!j) {
      // Cut off before its first record was complete: nothing was placed yet.
      ::unlink(path.c_str());
      continue;
    }
    // A transaction whose client died runs on until it next waits for that
    // client (a statement blocked on a lock finishes first): wait a while.
    std::string status;
    for (int attempt = 0;; ++attempt) {
      auto r = co_await db.queryRow("SELECT coalesce(txid_status($1::bigint), 'unknown')", j->xid);
      if (!r) {
        log.push_back("recover " + path + ": " + r.error().message);
        break;
      }
      status = std::string(r->text(0));
      if (status != "in progress") break;
      bool waited = attempt < 100;
      if (waited) waited = co_await ctx.sleep(std::chrono::milliseconds(100));
      if (!waited) {
        log.push_back("recover " + path + ": transaction " + j->xid + " still in progress; left for the next start");
        status.clear();
        break;
      }
    }
    if (status.empty() || status == "in progress") continue;
    if (status == "committed") {
      finishCommitted(*j);
    } else {
      finishAborted(*j);
    }
    for (const auto& t : j->staged) ::unlink(t.c_str());
    ::unlink(path.c_str());
  }
  co_return log;
}

}  // namespace store
