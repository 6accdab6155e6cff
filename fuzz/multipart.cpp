// The multipart parser: the same body yields the same parts, or the same
// error, however it is split into pieces; limits hold.
// Input lines: the boundary (empty: "XyZ"), the piece sizes as digits (each
// digit d cuts a piece of d+1 bytes, repeating), then the body.
#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "platform/http/multipart.h"

namespace {

namespace mp = http::multipart;

struct Part {
  std::string formName, fileName, contentType, content;
  bool isFile = false;
  bool operator==(const Part&) const = default;
};

struct Outcome {
  std::vector<Part> parts;
  std::string error;
  bool operator==(const Outcome&) const = default;
};

mp::Limits limits() {
  mp::Limits l;
  l.maxParts = 8;
  l.maxHeaderBytes = 256;
  return l;
}

Outcome parse(const std::string& boundary, std::string_view body, const std::vector<std::size_t>& pieces) {
  mp::Parser p(boundary, limits());
  Outcome out;
  std::size_t fed = 0, k = 0;
  bool open = false;
  for (;;) {
    switch (p.next()) {
      case mp::Parser::Event::NeedInput: {
        if (fed == body.size()) {
          p.finish();
          break;
        }
        std::size_t n = pieces.empty() ? body.size() : pieces[k++ % pieces.size()];
        n = std::min(n, body.size() - fed);
        p.feed(body.substr(fed, n));
        fed += n;
        break;
      }
      case mp::Parser::Event::PartBegin: {
        FUZZ_CHECK(!open);
        const auto& h = p.header();
        FUZZ_CHECK(h.isFile || h.fileName.empty());
        FUZZ_CHECK(h.fileName.find_first_of("/\\") == std::string::npos);
        out.parts.push_back(Part{h.formName, h.fileName, h.contentType, {}, h.isFile});
        FUZZ_CHECK(out.parts.size() <= limits().maxParts);
        open = true;
        break;
      }
      case mp::Parser::Event::PartData:
        FUZZ_CHECK(open && !p.data().empty());
        out.parts.back().content += p.data();
        break;
      case mp::Parser::Event::PartEnd:
        FUZZ_CHECK(open);
        open = false;
        break;
      case mp::Parser::Event::End:
        FUZZ_CHECK(!open);
        FUZZ_CHECK(p.next() == mp::Parser::Event::End);
        return out;
      case mp::Parser::Event::Error:
        FUZZ_CHECK(!p.error().empty());
        FUZZ_CHECK(p.next() == mp::Parser::Event::Error);
        return Outcome{{}, p.error()};
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string boundary(fuzz::takeLine(in));
  if (boundary.empty()) boundary = "XyZ";
  if (boundary.size() > 70) return 0;
  std::vector<std::size_t> pieces;
  for (char c : fuzz::takeLine(in))
    if (c >= '0' && c <= '9') pieces.push_back(static_cast<std::size_t>(c - '0') + 1);
  std::string_view body = in;

  const Outcome whole = parse(boundary, body, {});
  FUZZ_CHECK(parse(boundary, body, {1}) == whole);
  if (!pieces.empty()) FUZZ_CHECK(parse(boundary, body, pieces) == whole);
  return 0;
}
