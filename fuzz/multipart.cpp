// The multipart parser: the same body cut into pieces of any sizes gives the
// same parts with the same content, or the same error, as the body in one
// piece. Limits are small here so that their edges are within reach.
// Input lines: the piece sizes ("1,3,7"), the boundary, then the body.
#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "platform/http/multipart.h"

namespace {

namespace mp = http::multipart;

// Content is joined over all data events, so where the parser splits it makes no difference to the
// comparison.
struct Part {
  std::string formName, fileName, contentType, content;
  bool isFile = false;
  bool operator==(const Part&) const = default;
};

// Holds either the parts of a complete body or an error with no parts.
struct Outcome {
  std::vector<Part> parts;
  std::string error;
  bool operator==(const Outcome&) const = default;
};

// Drives the parser by its events: a request for input is met with feed, or with finish once the
// body is used up, and only End or Error leaves the loop.
Outcome parse(const std::string& boundary, std::string_view body, const std::vector<std::size_t>& pieces) {
  mp::Limits limits;
  limits.maxParts = 6;
  limits.maxHeaderBytes = 200;
  mp::Parser p(boundary, limits);
  Outcome out;
  std::size_t fed = 0, next = 0;
  bool open = false;
  for (;;) {
    switch (p.next()) {
      case mp::Parser::Event::NeedInput: {
        // An empty body comes here at once. The break leaves only the switch, so the next event
        // tells whether the body was complete.
        if (fed == body.size()) {
          p.finish();
          break;
        }
        // The last size repeats: 1,3,7 cuts a 20-byte body into 1, 3, 7, 7 and 2 bytes.
        std::size_t n = pieces.empty() ? body.size() : pieces[std::min(next++, pieces.size() - 1)];
        n = std::min(n, body.size() - fed);
        p.feed(body.substr(fed, n));
        fed += n;
        break;
      }
      case mp::Parser::Event::PartBegin: {
        // Parts may not nest: `open` is true only between a PartBegin and its PartEnd, so data
        // always has a last part to go to.
        FUZZ_CHECK(!open);
        const auto& h = p.header();
        out.parts.push_back(Part{h.formName, h.fileName, h.contentType, {}, h.isFile});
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
        // The final events, End and Error alike, must come again when the parser is asked once
        // more.
        FUZZ_CHECK(p.next() == mp::Parser::Event::End);
        return out;
      case mp::Parser::Event::Error:
        FUZZ_CHECK(!p.error().empty());
        FUZZ_CHECK(p.next() == mp::Parser::Event::Error);
        // What came before an error is of no use to anyone: only the error counts.
        return Outcome{{}, p.error()};
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view sizes = fuzz::takeLine(in);
  std::vector<std::size_t> pieces;
  while (!sizes.empty() && pieces.size() < 16) {
    std::size_t comma = sizes.find(',');
    // A repeating size of 0 would never advance `fed`, and the loop in parse would not end.
    // "0,abc,900" gives 1, 1 and 300.
    pieces.push_back(static_cast<std::size_t>(std::clamp(fuzz::number(sizes.substr(0, comma), 1), 1LL, 300LL)));
    sizes = comma == std::string_view::npos ? std::string_view{} : sizes.substr(comma + 1);
  }
  if (pieces.empty()) pieces.push_back(1);
  // Must follow the sizes line, as each takeLine shortens `in`; what is left, line feeds included,
  // is the body.
  std::string boundary(fuzz::takeLine(in));
  if (boundary.empty()) boundary = "XyZ";
  std::string_view body = in;

  Outcome whole = parse(boundary, body, {});
  Outcome split = parse(boundary, body, pieces);
  // Shows both outcomes before the check below aborts. Content appears only as a byte count, so
  // parts that differ just in their bytes print alike.
  if (!(whole == split)) {
    for (const Outcome* o : {&whole, &split}) {
      std::fprintf(stderr, "%s: %zu parts, error \"%s\"\n", o == &whole ? "in one piece" : "in pieces",
                   o->parts.size(), o->error.c_str());
      for (const auto& p : o->parts)
        std::fprintf(stderr, "  name \"%s\" file %d \"%s\" type \"%s\" %zu bytes\n", p.formName.c_str(), p.isFile,
                     p.fileName.c_str(), p.contentType.c_str(), p.content.size());
    }
  }
  FUZZ_CHECK(whole == split);
  // Content is cut out of the body, so all parts together cannot exceed it. After an error there
  // are no parts and the sum is 0.
  std::size_t content = 0;
  for (const auto& p : whole.parts) content += p.content.size();
  FUZZ_CHECK(content <= body.size());
  // The same 6 as maxParts in parse; the two must change together.
  FUZZ_CHECK(whole.parts.size() <= 6);
  return 0;
}
