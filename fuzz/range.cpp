// The Range header parser against a file of a given size: every range it
// accepts lies inside the file, and serveContent cuts exactly those bytes.
// Input: the file size on the first line, the header value after it.
#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "platform/http/file_responder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::int64_t fileSize = fuzz::number(fuzz::takeLine(in));
  std::string header(in);

  std::vector<http::ByteRange> ranges;
  auto r = http::parseRange(header, fileSize, ranges);
  if (r == http::RangeResult::Ok) {
    FUZZ_CHECK(!ranges.empty());
    for (const auto& b : ranges) {
      FUZZ_CHECK(b.start >= 0);
      FUZZ_CHECK(b.length > 0);
      FUZZ_CHECK(b.start < fileSize);
      FUZZ_CHECK(b.length <= fileSize - b.start);
    }
  } else {
    FUZZ_CHECK(ranges.empty());
  }
  if (fileSize > 4096) return 0;

  // The responder with the same header over bytes in memory.
  std::string content(static_cast<std::size_t>(fileSize), '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  http::Request req;
  req.method = "GET";
  req.headers.add("Range", header);
  http::Response res;
  http::FileContent fc;
  fc.bytes = content;
  fc.size = fileSize;
  http::serveContent(req, res, "text/plain", std::move(fc));

  std::int64_t fileBytes = 0;
  for (const auto& s : res.segments) {
    FUZZ_CHECK(!s.fromFile);
    if (!s.view.empty()) {
      FUZZ_CHECK(s.view.data() >= content.data());
      FUZZ_CHECK(s.view.data() + s.view.size() <= content.data() + content.size());
      fileBytes += static_cast<std::int64_t>(s.view.size());
    }
  }
  switch (res.status) {
    case 200:
      FUZZ_CHECK(fileBytes == fileSize);
      break;
    case 206: {
      FUZZ_CHECK(r == http::RangeResult::Ok);
      std::int64_t want = 0;
      for (const auto& b : ranges) want += b.length;
      FUZZ_CHECK(fileBytes == want);
      FUZZ_CHECK(res.headers.has("Content-Range") == (ranges.size() == 1));
      break;
    }
    case 416:
      FUZZ_CHECK(r == http::RangeResult::Unsatisfiable || r == http::RangeResult::Invalid);
      FUZZ_CHECK(res.segments.empty());
      break;
    default:
      FUZZ_CHECK(!"unexpected status");
  }
  return 0;
}
