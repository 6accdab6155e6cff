// readArchive on any bytes: what it accepts is a set of distinct stored
// paths within the limits, each staged file holding exactly the size and
// SHA-256 reported; what it refuses leaves nothing staged; a refused entry's
// text starts "invalid archive: ".
// Input: the format on the first line ("tar", "tar.gz" or "zip"), the
// archive's bytes after it, handed over in pieces of a few hundred bytes.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "check.h"
#include "platform/crypto/sha256.h"
#include "store/archive.h"
#include "store/paths.h"

namespace {

class Pieces final : public store::ArchiveSource {
 public:
  explicit Pieces(std::string_view bytes) : rest_(bytes) {}
  std::expected<std::string_view, std::string> read() override {
    std::string_view piece = rest_.substr(0, 333);
    rest_.remove_prefix(piece.size());
    return piece;
  }

 private:
  std::string_view rest_;
};

// One staging folder for the whole run, removed at exit (empty whenever the
// run ends well).
char stagingPath[] = "/tmp/quorvel-fuzz-archive-XXXXXX";

const std::string& stagingDir() {
  static const std::string dir = [] {
    FUZZ_CHECK(::mkdtemp(stagingPath) != nullptr);
    std::atexit([] { ::rmdir(stagingPath); });
    return std::string(stagingPath);
  }();
  return dir;
}

bool stagingEmpty() { return std::filesystem::is_empty(stagingDir()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string_view name = fuzz::takeLine(in);
  store::ArchiveFormat format;
  if (name == "tar") {
    format = store::ArchiveFormat::Tar;
  } else if (name == "tar.gz") {
    format = store::ArchiveFormat::TarGz;
  } else if (name == "zip") {
    format = store::ArchiveFormat::Zip;
  } else {
    return 0;
  }
  const store::ArchiveLimits limits{4096, 16384, 16};
  Pieces source(in);
  {
    auto got = store::readArchive(source, format, limits, stagingDir());
    if (!got) {
      FUZZ_CHECK(stagingEmpty());
      if (got.error().kind == store::ArchiveError::Kind::Invalid) {
        // A refused entry name is answered as an upload path is.
        FUZZ_CHECK(got.error().message.starts_with("invalid archive: ") ||
                   got.error().message.starts_with("invalid path: "));
      }
      return 0;
    }
    std::set<std::string> paths;
    std::int64_t total = 0;
    FUZZ_CHECK(static_cast<std::int64_t>(got->files.size()) <= limits.MaxFiles);
    for (const auto& f : got->files) {
      FUZZ_CHECK(!f.Path.empty() && store::sanitizePath(f.Path) == f.Path);
      FUZZ_CHECK(paths.insert(f.Path).second);
      FUZZ_CHECK(f.Size >= 0 && f.Size <= limits.MaxFileBytes);
      total += f.Size;
      std::ifstream file(f.Tmp, std::ios::binary);
      const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      FUZZ_CHECK(static_cast<std::int64_t>(content.size()) == f.Size);
      FUZZ_CHECK(crypto::sha256Hex(content).value_or("") == f.Sha256);
    }
    FUZZ_CHECK(total <= limits.MaxTotalBytes);
  }
  FUZZ_CHECK(stagingEmpty());
  return 0;
}
