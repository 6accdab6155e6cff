// Reading a whole site from one archive body (tar, gzip-compressed tar, zip)
// into a new tree in the staging folder, every file written straight at its
// stored path, with every entry checked before a byte of it is written.
//
// The reading is synchronous and pulls its input from an ArchiveSource, so it
// runs on a thread of its own while the connection's coroutine feeds the
// request body in (http::readBodyOnThread, BodyPipeSource below): libarchive
// asks for bytes from inside its own calls and cannot be suspended like a
// coroutine. Tar and tar.gz are read as they stream, never held whole; a zip
// is first spooled to a file in the staging folder, because its index is at
// its end, and that file is removed when reading ends.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/body_pipe.h"

namespace store {

enum class ArchiveFormat { Tar, TarGz, Zip };

// The format a request's Content-Type names: application/x-tar,
// application/gzip (a gzip-compressed tar) or application/zip; parameters
// are ignored, the media type compares case-insensitively.
std::optional<ArchiveFormat> archiveFormatFor(std::string_view contentType);

// The archive's bytes in order. read() may block; the bytes it returns stay
// valid until the next call. An empty result is the end of the input.
class ArchiveSource {
 public:
  virtual ~ArchiveSource() = default;
  virtual std::expected<std::string_view, std::string> read() = 0;
  // May be called from another thread: a read() blocked there fails soon,
  // and so does every later one. A source whose reads never wait for long
  // need not do anything.
  virtual void interrupt() {}
};

// An ArchiveSource over the request body that a BodyPipe delivers.
class BodyPipeSource final : public ArchiveSource {
 public:
  explicit BodyPipeSource(http::BodyPipe& pipe) : pipe_(pipe) {}
  std::expected<std::string_view, std::string> read() override;
  void interrupt() override { pipe_.interrupt(); }

 private:
  http::BodyPipe& pipe_;
};

struct ArchiveLimits {
  std::int64_t MaxFileBytes = 0;   // one file's size (MAX_FILE_BYTES)
  std::int64_t MaxTotalBytes = 0;  // all files' sizes together, as they expand
  std::int64_t MaxFiles = 0;       // regular-file entries
};

struct ArchiveError {
  enum class Kind {
    Invalid,        // a refused entry or a malformed archive
    FileTooLarge,   // one file passed MaxFileBytes
    TotalTooLarge,  // the files together passed MaxTotalBytes
    TooManyFiles,   // more than MaxFiles files
    Source,         // the input could not be read (message: the source's text)
    Storage,        // staging failed; the message names files and is for the log only
  };
  Kind kind;
  std::string message;  // except for Storage, a text a client may see
  int err = 0;          // Storage: the failed call's errno, when one failed
};

// One file of the archive, staged.
struct StagedFile {
  std::string Path;    // stored path (sanitizePath)
  std::int64_t Size = 0;
  std::string Sha256;  // lower-case hex of the content
  std::string Tmp;     // the file: Path in Tree
};

// The files of one archive, in archive order, at their stored paths in
// Tree: a folder of the staging folder made by makeNewTree, so that it can
// become the artifact's new tree as it is. The tree is removed when this
// goes away unless Tree was cleared (its new owner removes it).
class StagedFiles {
 public:
  StagedFiles() = default;
  StagedFiles(StagedFiles&& o) noexcept : files(std::move(o.files)), Tree(std::exchange(o.Tree, {})) {}
  StagedFiles& operator=(StagedFiles&&) = delete;
  StagedFiles(const StagedFiles&) = delete;
  ~StagedFiles() { discard(); }
  void discard();

  std::vector<StagedFile> files;
  std::string Tree;
};

// Reads every entry of the archive from `source` and writes each regular
// file at its stored path in a new tree in `stagingDir` (which must exist),
// its size and SHA-256 computed as its bytes stream.
//
// Entry names are cleaned: "./" prefixes vanish, folder entries are skipped.
// The whole archive is refused, with "invalid archive: <entry>: <reason>" and
// the entry as the archive names it, for an entry that is absolute, climbs
// out with "..", is a symbolic or hard link, a device, FIFO or socket, has no
// usable path, or names the same file as an earlier one after cleaning (or a
// file where another entry needs a folder). A name that no stored path can
// have (checkedEntryPath: invalid UTF-8, an element over 255 bytes, a control
// character) refuses it with that check's "invalid path: <reason>". The limits stop the reading as
// soon as they are passed, so an archive that expands enormously costs no
// more than the bound. On any error nothing of the archive stays staged.
std::expected<StagedFiles, ArchiveError> readArchive(ArchiveSource& source, ArchiveFormat format,
                                                     const ArchiveLimits& limits, const std::string& stagingDir);

}  // namespace store
