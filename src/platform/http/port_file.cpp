/*
 * Publishes the port by writing a temporary file and renaming it over the target, removing the
 * temporary file on failure.
 */
#include "platform/http/port_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/http/message.h"

namespace http {

std::expected<void, std::string> writePortFile(const std::string& path, unsigned short port) {
  // Beside the target, so that the rename stays within one file system; the process id keeps
  // concurrent writers apart.
  const std::string temp = path + ".tmp-" + std::to_string(::getpid());
  const std::string text = std::to_string(port) + "\n";
  const auto fail = [&](const std::string& what) -> std::expected<void, std::string> {
    // Read before unlink, which may overwrite errno.
    const std::string why = std::strerror(errno);
    ::unlink(temp.c_str());
    return std::unexpected(what + ": " + why);
  };
  {
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return fail("cannot create " + temp);
    if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      return fail("cannot write " + temp);
    // Closed by hand so that a late write error is reported; release() keeps UniqueFd from closing
    // it again.
    if (::close(fd.release()) != 0) return fail("cannot write " + temp);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail("cannot rename " + temp + " to " + path);
  return {};
}

}  // namespace http
