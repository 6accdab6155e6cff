// Opening a stored file for sending, and what its open says about it.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <expected>
#include <string>

#include "platform/http/message.h"

namespace hosting {

// A file opened for sending, with what fstat said about it.
struct OpenFile {
  http::UniqueFd fd;
  struct stat st {};
  bool isDir() const { return S_ISDIR(st.st_mode); }
};

// Why a file could not be served.
enum class OpenFailure {
  Missing,      // nothing of use under that name: 404
  Unavailable,  // the storage failed; the file may well exist: 503
};

// Opens `path` for reading. Opening without blocking keeps a FIFO from
// stalling the thread; only folders and regular files are of use to the
// caller, anything else counts as missing.
std::expected<OpenFile, OpenFailure> openFile(const std::string& path);

std::chrono::system_clock::time_point modTime(const struct stat& st);

}  // namespace hosting
