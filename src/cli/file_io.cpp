/*
 * Reads and replaces whole files through raw descriptors, retrying calls that a signal interrupts
 * and carrying on after short reads and writes. A replacement is written in full and synced under
 * a temporary name before it takes the real one, so a failure before the rename leaves the old
 * file as it was.
 */
#include "cli/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace cli {

std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Sized from the file's length and read in one go; a file that grows in
  // the meantime is read on to its end.
  struct stat st {};
  std::string text;
  // The spare byte lets end of file show without growing the buffer: 10 bytes go into a buffer of
  // 11, and the next read returns 0 with one byte still free.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) text.resize(static_cast<std::size_t>(st.st_size) + 1);
  if (text.empty()) text.resize(4096);
  std::size_t done = 0;
  for (;;) {
    if (done == text.size()) text.resize(text.size() * 2);
    const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(done);
  return text;
}

std::expected<void, std::string> replaceFile(const std::filesystem::path& path, const std::string& content, mode_t mode) {
  const std::string tmp = path.string() + ".tmp" + std::to_string(::getpid());
  // The umask can take bits away from `mode` here; the fchmod below sets it exactly.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected("cannot write " + path.string() + ": " + std::strerror(errno));
  // Takes the error as an argument, since close and unlink may overwrite errno before the message
  // is built.
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected("cannot write " + path.string() + ": " + std::strerror(err));
  };
  // An older temporary file may have been created with other permissions.
  if (::fchmod(fd, mode) != 0) return fail(errno);
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    done += static_cast<std::size_t>(n);
  }
  // Synced before the rename, so that after a crash the real name does not point at content that
  // never reached the disk.
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return std::unexpected("cannot write " + path.string() + ": " + std::strerror(errno));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected("cannot write " + path.string() + ": " + std::strerror(err));
  }
  return {};
}

}  // namespace cli
