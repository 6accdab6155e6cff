// The whole-set deploy's body: an uncompressed tar (POSIX ustar, with a pax
// header for a path or size that ustar cannot hold) of regular files at
// their stored paths. It is the form for a new artifact and for changes too
// many for one multipart form (the service reads at most 1000 parts).
#pragma once

#include <string>

#include "cli/streamed_body.h"

namespace cli {

class TarBody final : public StreamedBody {
 public:
  void addFile(const std::string& path, std::string source, std::uint64_t size);
  // The two empty blocks that end an archive; nothing is added after.
  void close();

  std::string contentType() const override { return "application/x-tar"; }

  // The 512-byte header (with a pax header before it when needed) of a
  // regular file.
  static std::string header(const std::string& path, std::uint64_t size);
};

}  // namespace cli
