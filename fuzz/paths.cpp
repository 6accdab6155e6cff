// sanitizePath and within, the two rules every client-supplied path passes.
// A stored path is relative, has no empty, "." or ".." element, no backslash
// or NUL, is at most kMaxStoredPath bytes and its own sanitized form; its
// file lies inside the artifact folder. within agrees with a plain reading
// of cleaned paths as prefixes of each other. checkedPath agrees with
// sanitizePath on what it accepts, and keeps every element short enough.
// Input: a base folder on the first line, a path after it.
#include <cstdint>
#include <string>

#include "check.h"
#include "store/paths.h"

namespace {

// The first element of a clean relative path is "..".
bool climbs(std::string_view clean) { return clean == ".." || clean.starts_with("../"); }

// `target` inside `base`, read from the cleaned texts alone.
bool inside(std::string_view base, std::string_view target) {
  const std::string b = store::cleanPath(base), t = store::cleanPath(target);
  if (b == t) return true;
  if ((b.front() == '/') != (t.front() == '/')) return false;
  if (b == "/") return true;
  if (b == ".") return !climbs(t);
  return t.size() > b.size() && t.starts_with(b) && t[b.size()] == '/' && !climbs(t.substr(b.size() + 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string base(fuzz::takeLine(in));
  std::string path(in);

  const std::string stored = store::sanitizePath(path);
  if (!stored.empty()) {
    FUZZ_CHECK(stored.front() != '/');
    FUZZ_CHECK(stored.size() <= store::kMaxStoredPath);
    FUZZ_CHECK(stored.find('\\') == std::string::npos);
    FUZZ_CHECK(stored.find('\0') == std::string::npos);
    std::size_t i = 0;
    while (i <= stored.size()) {
      std::size_t j = std::min(stored.find('/', i), stored.size());
      std::string_view e(stored.data() + i, j - i);
      FUZZ_CHECK(!e.empty() && e != "." && e != "..");
      i = j + 1;
    }
    FUZZ_CHECK(store::sanitizePath(stored) == stored);

    // Its file lies inside the artifact folder, wherever DATA_DIR is.
    const std::string id = "0b8e2c1a-5d3f-4a7b-9c6e-1f2a3b4c5d6e";
    for (std::string dataDir : {std::string("/srv/quorvel"), std::string("data"), std::string("."), base}) {
      if (dataDir.empty()) continue;
      const std::string dir = store::artifactDir(dataDir, id);
      const std::string file = store::storedFile(dir, stored);
      FUZZ_CHECK(store::within(dir, file));
      FUZZ_CHECK(file != store::cleanPath(dir));
    }
  }

  // checkedPath gives sanitizePath's answer, or refuses what no stored file can have.
  if (auto checked = store::checkedPath(path)) {
    FUZZ_CHECK(*checked == stored);
    FUZZ_CHECK(path.find('\0') == std::string::npos);
    std::size_t i = 0;
    while (i < checked->size()) {
      std::size_t j = std::min(checked->find('/', i), checked->size());
      FUZZ_CHECK(j - i <= store::kMaxPathElement);
      i = j + 1;
    }
  } else {
    FUZZ_CHECK(checked.error().starts_with("invalid path: "));
  }

  if (!base.empty() && !path.empty()) FUZZ_CHECK(store::within(base, path) == inside(base, path));
  return 0;
}
