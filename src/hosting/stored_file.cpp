#include "hosting/stored_file.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace hosting {

namespace {

// Names that cannot be there: the path does not exist, runs through a file,
// or is too long to exist. Every other error (EIO, ESTALE on a network
// mount, EACCES, EMFILE, ...) says nothing about the file itself.
bool meansMissing(int err) { return err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG; }

}  // namespace

std::expected<OpenFile, OpenFailure> openFile(const std::string& path) {
  OpenFile f;
  f.fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!f.fd) return std::unexpected(meansMissing(errno) ? OpenFailure::Missing : OpenFailure::Unavailable);
  if (::fstat(f.fd.get(), &f.st) != 0) return std::unexpected(OpenFailure::Unavailable);
  if (!S_ISREG(f.st.st_mode) && !S_ISDIR(f.st.st_mode)) return std::unexpected(OpenFailure::Missing);
  return f;
}

std::chrono::system_clock::time_point modTime(const struct stat& st) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace hosting
