#include "store/archive.h"

#include <fcntl.h>
#include <locale.h>
#include <stdlib.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/crypto/sha256.h"
#include "platform/http/message.h"
#include "platform/runtime/blocking_queue.h"
#include "platform/text/human_bytes.h"
#include "store/inflating_source.h"
#include "store/limits.h"
#include "store/mapped_buffer.h"
#include "store/path_set.h"
#include "store/paths.h"
#include "store/tree_swap.h"
#include "store/unique_file.h"

namespace store {

namespace {

constexpr std::size_t kDataBuffer = 256 * 1024;
constexpr std::size_t kSpoolBlock = 64 * 1024;
constexpr std::string_view kStagedPrefix = "ar-";
constexpr std::string_view kTreePrefix = "tree-";

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

ArchiveError invalid(std::string_view entry, std::string_view reason) {
  return {ArchiveError::Kind::Invalid, "invalid archive: " + std::string(entry) + ": " + std::string(reason)};
}

ArchiveError storage(std::string what, int err) {
  return {ArchiveError::Kind::Storage, "archive: " + what + ": " + std::strerror(err), err};
}

// A new file "<dir>/<prefix><n>" under a name never used before.
std::expected<std::pair<http::UniqueFd, std::string>, int> createStaged(const std::string& dir) {
  return createUnique(dir, kStagedPrefix);
}

std::expected<void, int> writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return std::unexpected(w < 0 ? errno : EIO);
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

// What libarchive's read callback pulls from; remembers the source's own
// error so that it is told apart from a malformed archive.
struct Feed {
  ArchiveSource& source;
  std::optional<std::string> failed;
};

la_ssize_t readFeed(struct archive* a, void* client, const void** buffer) {
  auto& feed = *static_cast<Feed*>(client);
  auto got = feed.source.read();
  if (!got) {
    feed.failed = std::move(got.error());
    archive_set_error(a, EIO, "%s", feed.failed->c_str());
    return -1;
  }
  *buffer = got->data();
  return static_cast<la_ssize_t>(got->size());
}

// The source copied into an unnamed file: removed as soon as it is made, so
// that nothing of it stays behind whatever happens.
std::expected<http::UniqueFd, ArchiveError> spool(ArchiveSource& source, const std::string& dir) {
  auto made = createStaged(dir);
  if (!made) return std::unexpected(storage("spool in " + dir, made.error()));
  ::unlink(made->second.c_str());
  http::UniqueFd fd = std::move(made->first);
  for (;;) {
    auto got = source.read();
    if (!got) return std::unexpected(ArchiveError{ArchiveError::Kind::Source, std::move(got.error())});
    if (got->empty()) break;
    if (auto w = writeAll(fd.get(), got->data(), got->size()); !w) {
      return std::unexpected(storage("spool in " + dir, w.error()));
    }
  }
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return std::unexpected(storage("spool in " + dir, errno));
  return fd;
}

// The entry's name as the archive gives it.
std::string entryName(struct archive_entry* e) {
  if (const char* p = archive_entry_pathname(e)) return p;
  if (const char* p = archive_entry_pathname_utf8(e)) return p;
  return {};
}

// Why the entry's name is refused whatever its type, or nothing.
std::optional<std::string_view> nameFault(std::string_view name) {
  std::string slashed(name);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  if (slashed.starts_with('/')) return "absolute path";
  const std::string clean = cleanPath(slashed);
  if (clean == ".." || clean.starts_with("../")) return "path climbs out of the archive";
  return std::nullopt;
}

// Why an entry of this type is refused; nothing for a regular file or a folder.
std::optional<std::string_view> typeFault(struct archive_entry* e) {
  if (archive_entry_hardlink(e) != nullptr) return "hard link";
  if (archive_entry_symlink(e) != nullptr) return "symbolic link";
  switch (archive_entry_filetype(e)) {
    case AE_IFREG:
    case AE_IFDIR: break;
    case AE_IFLNK: return "symbolic link";
    case AE_IFCHR: return "character device";
    case AE_IFBLK: return "block device";
    case AE_IFIFO: return "FIFO";
    case AE_IFSOCK: return "socket";
    default: return "unsupported entry type";
  }
  if (archive_entry_is_encrypted(e)) return "encrypted entry";
  return std::nullopt;
}

// libarchive converts names between the archive's character set and the
// locale's: in the process's "C" locale a zip's UTF-8 names could not be
// read at all. The calling thread reads in C.UTF-8 while this lives.
class Utf8Names {
 public:
  Utf8Names() {
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (utf8 != static_cast<locale_t>(nullptr)) previous_ = ::uselocale(utf8);
  }
  Utf8Names(const Utf8Names&) = delete;
  Utf8Names& operator=(const Utf8Names&) = delete;
  ~Utf8Names() {
    if (previous_ != static_cast<locale_t>(nullptr)) ::uselocale(previous_);
  }

 private:
  locale_t previous_ = static_cast<locale_t>(nullptr);
};

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

// Creates, hashes and writes the files on a thread of its own, so that
// reading the next entry overlaps with storing the last one. Files come one
// after the other: begin() hands over a file's path (its folder is made if
// need be), data() its bytes in order, end() closes it. Without a thread it
// works inline.
class StagingWriter {
 public:
  StagingWriter() {
    for (std::size_t i = 0; i < kBuffers; ++i) free_.push(buffers_.data() + i * kDataBuffer);
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread to be had: every call does its work at once.
    }
  }
  StagingWriter(const StagingWriter&) = delete;
  StagingWriter& operator=(const StagingWriter&) = delete;
  // Stores what was handed over before returning.
  ~StagingWriter() { stop(); }

  // A buffer of kDataBuffer bytes to fill; blocks while all are handed over.
  // The writer gives back every buffer, even after a failure: there is always one to come.
  char* buffer() { return *free_.pop(); }
  // Gives back a buffer that was not handed over.
  void release(char* b) { push(Job{Job::Kind::Release, {}, b, 0, 0}); }
  void begin(std::string path) { push(Job{Job::Kind::Begin, std::move(path), nullptr, 0, 0}); }
  void data(char* b, std::size_t n) { push(Job{Job::Kind::Data, {}, b, n, 0}); }
  void end(std::size_t file) { push(Job{Job::Kind::End, {}, nullptr, 0, file}); }

  // Waits until everything handed over is stored: the digests by file
  // index, or the first failure. Nothing more is handed over after it.
  std::expected<std::vector<std::string>, ArchiveError> finish() {
    stop();
    std::lock_guard lock(mu_);
    if (failed_) return std::unexpected(*failed_);
    return digests_;
  }
  bool failed() {
    std::lock_guard lock(mu_);
    return failed_.has_value();
  }

 private:
  struct Job {
    enum class Kind { Begin, Data, End, Release } kind;
    std::string path;
    char* buf;
    std::size_t size;
    std::size_t file;
  };

  void push(Job j) {
    if (!thread_.joinable()) {
      work(j);
      return;
    }
    jobs_.push(std::move(j));
  }

  // The writer thread: every job handed over, until the queue is closed and drained.
  void run() {
    while (auto j = jobs_.pop()) work(*j);
  }

  void stop() {
    jobs_.close();
    if (thread_.joinable()) thread_.join();
  }

  // Runs one job; after a failure only buffers are given back.
  void work(Job& j) {
    const bool ok = !failed();
    switch (j.kind) {
      case Job::Kind::Begin:
        if (ok) create(j.path);
        hash_ = crypto::Sha256();
        break;
      case Job::Kind::Data:
        if (ok) {
          hash_.update(j.buf, j.size);
          if (auto w = writeAll(fd_.get(), j.buf, j.size); !w) fail(storage("write staged file", w.error()));
        }
        giveBack(j.buf);
        break;
      case Job::Kind::Release: giveBack(j.buf); break;
      case Job::Kind::End: {
        if (!ok) break;
        if (::close(fd_.release()) != 0) {
          fail(storage("close staged file", errno));
          break;
        }
        auto digest = hash_.finishHex();
        if (!digest) {
          fail(ArchiveError{ArchiveError::Kind::Storage, "archive: hashing: " + digest.error().message});
          break;
        }
        std::lock_guard lock(mu_);
        if (digests_.size() <= j.file) digests_.resize(j.file + 1);
        digests_[j.file] = std::move(*digest);
        break;
      }
    }
  }

  // Opens a new file at `path`, making its folder first unless it was the last one's.
  void create(const std::string& path) {
    const std::string folder = path.substr(0, path.rfind('/'));
    if (folder != lastFolder_) {
      int err = 0;
      if (auto made = ensureDir(folder, &err); !made) {
        fail(ArchiveError{ArchiveError::Kind::Storage, "archive: " + made.error(), err});
        return;
      }
      lastFolder_ = folder;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      fail(storage("create " + path, errno));
      return;
    }
    fd_ = http::UniqueFd(fd);
  }

  void giveBack(char* b) { free_.push(b); }
  void fail(ArchiveError e) {
    std::lock_guard lock(mu_);
    if (!failed_) failed_ = std::move(e);
  }

  static constexpr std::size_t kBuffers = 4;
  MappedBuffer buffers_{kBuffers * kDataBuffer};
  runtime::BlockingQueue<Job> jobs_;
  runtime::BlockingQueue<char*> free_;
  std::mutex mu_;  // guards failed_ and digests_
  std::optional<ArchiveError> failed_;
  std::vector<std::string> digests_;
  // The writer thread's own.
  http::UniqueFd fd_;
  std::string lastFolder_;
  crypto::Sha256 hash_;
  std::thread thread_;  // last: started once everything it uses exists
};

class Extraction {
 public:
  explicit Extraction(const ArchiveLimits& limits) : limits_(limits) {}

  std::expected<void, ArchiveError> run(struct archive* a, Feed* feed) {
    StagingWriter writer;
    if (auto r = entries(a, feed, writer); !r) return r;
    auto digests = writer.finish();
    if (!digests) return std::unexpected(digests.error());
    for (std::size_t i = 0; i < staged.files.size(); ++i)
      staged.files[i].Sha256 = i < digests->size() ? std::move((*digests)[i]) : std::string();
    return {};
  }

  StagedFiles staged;

 private:
  std::expected<void, ArchiveError> entries(struct archive* a, Feed* feed, StagingWriter& writer) {
    for (;;) {
      struct archive_entry* e = nullptr;
      const int r = archive_read_next_header(a, &e);
      if (r == ARCHIVE_EOF) return {};
      if (r < ARCHIVE_WARN) return std::unexpected(archiveFault(a, feed));
      const std::string name = entryName(e);
      if (name.empty()) return std::unexpected(invalid("(unnamed entry)", "the name cannot be read"));
      if (auto why = nameFault(name)) return std::unexpected(invalid(name, *why));
      // Refused as an upload's path would be; the name is not repeated, as
      // it is what cannot be shown.
      auto checked = checkedEntryPath(name);
      if (!checked) return std::unexpected(ArchiveError{ArchiveError::Kind::Invalid, std::move(checked.error())});
      if (auto why = typeFault(e)) return std::unexpected(invalid(name, *why));
      if (archive_entry_filetype(e) == AE_IFDIR) continue;  // folders follow from the files' paths

      const std::string path = std::move(*checked);
      if (path.empty()) return std::unexpected(invalid(name, "invalid path"));
      if (auto why = paths_.add(path, name)) return std::unexpected(invalid(name, *why));
      if (static_cast<std::int64_t>(staged.files.size()) >= limits_.MaxFiles) {
        return std::unexpected(ArchiveError{ArchiveError::Kind::TooManyFiles,
                                            "archive holds more than " + std::to_string(limits_.MaxFiles) + " files"});
      }
      // A declared size past a limit is refused before any byte is inflated.
      if (archive_entry_size_is_set(e)) {
        const std::int64_t declared = archive_entry_size(e);
        if (declared > limits_.MaxFileBytes) return std::unexpected(fileTooLarge(path));
        if (declared > limits_.MaxTotalBytes - total_) return std::unexpected(totalTooLarge());
      }
      if (auto r2 = stage(a, feed, path, writer); !r2) return r2;
    }
  }

  ArchiveError fileTooLarge(const std::string& path) const {
    return {ArchiveError::Kind::FileTooLarge, fileTooLargeMessage(path, limits_.MaxFileBytes)};
  }

  ArchiveError totalTooLarge() const {
    return {ArchiveError::Kind::TotalTooLarge, "archive expands past " + text::humanBytes(limits_.MaxTotalBytes)};
  }

  ArchiveError archiveFault(struct archive* a, const Feed* feed) const {
    if (feed != nullptr && feed->failed) return {ArchiveError::Kind::Source, *feed->failed};
    const char* why = archive_error_string(a);
    return {ArchiveError::Kind::Invalid, std::string("invalid archive: ") + (why != nullptr ? why : "unreadable")};
  }

  // Streams the current entry's data into its file in the tree, through the writer.
  std::expected<void, ArchiveError> stage(struct archive* a, const Feed* feed, const std::string& path,
                                          StagingWriter& writer) {
    std::string dest = storedFile(staged.Tree, path);
    if (!within(staged.Tree, dest))
      return std::unexpected(storage("unsafe path " + dest, EINVAL));
    const std::size_t index = staged.files.size();
    staged.files.push_back(StagedFile{path, 0, {}, dest});
    writer.begin(std::move(dest));
    std::int64_t size = 0;
    for (;;) {
      char* buf = writer.buffer();
      if (writer.failed()) {
        writer.release(buf);
        auto done = writer.finish();
        return std::unexpected(done ? storage("write staged file", EIO) : done.error());
      }
      // Never inflate more than one byte past a limit.
      const std::int64_t fileLeft = limits_.MaxFileBytes - size;
      const std::int64_t totalLeft = limits_.MaxTotalBytes - total_;
      const std::int64_t want = std::min<std::int64_t>({static_cast<std::int64_t>(kDataBuffer), fileLeft + 1,
                                                        totalLeft + 1});
      const la_ssize_t n = archive_read_data(a, buf, static_cast<std::size_t>(std::max<std::int64_t>(want, 1)));
      if (n <= 0) writer.release(buf);
      if (n < 0) return std::unexpected(archiveFault(a, feed));
      if (n == 0) break;
      size += n;
      total_ += n;
      staged.files[index].Size = size;
      if (size > limits_.MaxFileBytes) {
        writer.release(buf);
        return std::unexpected(fileTooLarge(path));
      }
      if (total_ > limits_.MaxTotalBytes) {
        writer.release(buf);
        return std::unexpected(totalTooLarge());
      }
      writer.data(buf, static_cast<std::size_t>(n));
    }
    writer.end(index);
    return {};
  }

  const ArchiveLimits& limits_;
  PathSet paths_;
  std::int64_t total_ = 0;
};

}  // namespace

std::optional<ArchiveFormat> archiveFormatFor(std::string_view contentType) {
  std::string_view media = contentType.substr(0, contentType.find(';'));
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  const std::string m = lowerAscii(media);
  if (m == "application/x-tar") return ArchiveFormat::Tar;
  if (m == "application/gzip") return ArchiveFormat::TarGz;
  if (m == "application/zip") return ArchiveFormat::Zip;
  return std::nullopt;
}

std::expected<std::string_view, std::string> BodyPipeSource::read() {
  auto got = pipe_.read();
  if (!got) return std::unexpected(std::move(got.error().message));
  return *got;
}

void StagedFiles::discard() {
  if (!Tree.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(Tree, ec);
    Tree.clear();
  }
  for (auto& f : files) f.Tmp.clear();
}

std::expected<StagedFiles, ArchiveError> readArchive(ArchiveSource& source, ArchiveFormat format,
                                                     const ArchiveLimits& limits, const std::string& stagingDir) {
  const Utf8Names names;
  std::unique_ptr<struct archive, ArchiveFree> a(archive_read_new());
  if (!a) return std::unexpected(storage("archive_read_new", ENOMEM));
  // A tar.gz is inflated beside the reading of its entries.
  std::optional<InflatingSource> inflating;
  if (format == ArchiveFormat::TarGz) inflating.emplace(source);
  Feed feed{inflating ? *inflating : source, std::nullopt};
  // What the inflating met is the cause of what the tar reader saw of it.
  const auto cause = [&](ArchiveError e) {
    if (e.kind == ArchiveError::Kind::Source && inflating)
      if (auto fault = inflating->fault()) return std::move(*fault);
    return e;
  };
  http::UniqueFd spooled;
  int opened = ARCHIVE_OK;
  switch (format) {
    case ArchiveFormat::Tar:
    case ArchiveFormat::TarGz:
      archive_read_support_format_tar(a.get());
      opened = archive_read_open(a.get(), &feed, nullptr, readFeed, nullptr);
      break;
    case ArchiveFormat::Zip: {
      // The central directory at the end is what counts, not the local
      // headers a streaming reader would trust.
      auto fd = spool(source, stagingDir);
      if (!fd) return std::unexpected(std::move(fd.error()));
      spooled = std::move(*fd);
      archive_read_support_format_zip_seekable(a.get());
      opened = archive_read_open_fd(a.get(), spooled.get(), kSpoolBlock);
      break;
    }
  }
  Extraction x(limits);
  if (opened != ARCHIVE_OK) {
    if (feed.failed) return std::unexpected(cause(ArchiveError{ArchiveError::Kind::Source, *feed.failed}));
    const char* why = archive_error_string(a.get());
    return std::unexpected(
        ArchiveError{ArchiveError::Kind::Invalid, std::string("invalid archive: ") + (why ? why : "unreadable")});
  }
  const std::string tree = joinPath(stagingDir, freshName(kTreePrefix));
  int err = 0;
  if (auto made = makeNewTree(tree, &err); !made)
    return std::unexpected(ArchiveError{ArchiveError::Kind::Storage, "archive: " + made.error(), err});
  x.staged.Tree = tree;
  if (auto r = x.run(a.get(), format == ArchiveFormat::Zip ? nullptr : &feed); !r)
    return std::unexpected(cause(r.error()));
  return std::move(x.staged);
}

}  // namespace store
