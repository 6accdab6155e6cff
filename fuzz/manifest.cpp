// parseManifest on any text: what it accepts maps distinct stored paths to
// 64 lower-case hex digits, and the manifest answer written from it is JSON
// that reads back; what it refuses says "invalid manifest: ".
// Input: the manifest's text.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "check.h"
#include "foundation/http_util.h"
#include "platform/text/utf8.h"
#include "store/manifest.h"
#include "store/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto got = store::parseManifest(in);
  if (!got) {
    FUZZ_CHECK(got.error().starts_with("invalid manifest: "));
    return 0;
  }
  std::vector<store::ManifestFile> files;
  std::set<std::string> keys;  // as written: bytes that are no UTF-8 become U+FFFD
  for (const auto& [path, hex] : *got) {
    FUZZ_CHECK(!path.empty() && store::sanitizePath(path) == path);
    FUZZ_CHECK(hex.size() == 64);
    for (char c : hex) FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    files.push_back({path, hex, 1});
    keys.insert(text::utf8::sanitize(path));
  }
  auto answer = foundation::parseJSON(store::manifestAnswer(files).str());
  FUZZ_CHECK(answer && answer->is_object());
  FUZZ_CHECK(answer->at("files").as_object().size() == keys.size());
  return 0;
}
