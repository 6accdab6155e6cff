// decodeJSON over a request body: the outcome does not depend on how the body
// arrives (one piece or many small ones), a refusal is a well-formed 400
// error body, and strings that reach a record are valid UTF-8. Input: the
// piece sizes on the first line ("1,3,7"), the body after it.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "check.h"
#include "foundation/http_util.h"
#include "platform/text/utf8.h"

namespace {

namespace asio = boost::asio;

// Hands the body out in the given piece sizes (the last one repeats).
class PiecewiseBody : public http::BodyReader {
 public:
  PiecewiseBody(std::string_view body, std::vector<std::size_t> pieces) : body_(body), pieces_(std::move(pieces)) {}
  void setLimit(std::uint64_t limit) override { limit_ = limit; }
  asio::awaitable<std::expected<std::size_t, http::BodyError>> read(char* buf, std::size_t size) override {
    // With sizes 1,3,7 the reads give 1, 3, 7, 7 and so on, since the index stops at the last
    // entry. An empty list means as much as the caller's buffer holds.
    std::size_t piece = pieces_.empty() ? size : pieces_[std::min(next_, pieces_.size() - 1)];
    ++next_;
    // Once the body is used up this is 0, which is how the reader learns of the end.
    std::size_t n = std::min({size, piece, body_.size() - at_});
    // Checked before the copy, so a piece that would cross the limit is refused whole and at_
    // stays put.
    if (at_ + n > limit_) co_return std::unexpected(http::BodyError{http::BodyErrorKind::TooLarge, "too large"});
    std::memcpy(buf, body_.data() + at_, n);
    at_ += n;
    co_return n;
  }

 private:
  std::string_view body_;
  std::vector<std::size_t> pieces_;
  std::size_t next_ = 0;
  std::size_t at_ = 0;
  std::uint64_t limit_ = UINT64_MAX;
};

// name, quota and days start from values other than empty or zero, so a field that was cleared can
// be told from one left alone.
struct Record {
  std::string name = "keep";
  bool admin = false;
  std::int64_t quota = -1;
  std::optional<std::int64_t> days = 99;
  bool operator==(const Record&) const = default;
};

struct Outcome {
  bool ok = false;
  http::Response res;
  Record rec;
};

// The field table lives in the coroutine's frame, so it lasts across the co_await; its pointers
// lead into rec, which the caller must keep alive until then.
asio::awaitable<bool> decode(http::Request& req, http::Response& res, Record& rec) {
  const foundation::JsonField fields[] = {
      {"username", &rec.name}, {"is_admin", &rec.admin}, {"quota", &rec.quota}, {"days", &rec.days}};
  co_return co_await foundation::decodeJSON(req, res, fields);
}

Outcome run(asio::io_context& io, std::string_view body, std::vector<std::size_t> pieces) {
  PiecewiseBody reader(body, std::move(pieces));
  http::Request req;
  req.method = "POST";
  req.body = &reader;
  Outcome out;
  out.ok = fuzz::runAwaitable(io, decode(req, out.res, out.rec));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static asio::io_context io;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view sizes = fuzz::takeLine(in);
  std::vector<std::size_t> pieces;
  while (!sizes.empty() && pieces.size() < 16) {
    std::size_t comma = sizes.find(',');
    // No size may be 0, as an empty read would pass for the end of the body: "0" and "x" become 1,
    // "900" becomes 64.
    pieces.push_back(static_cast<std::size_t>(std::clamp(fuzz::number(sizes.substr(0, comma), 1), 1LL, 64LL)));
    sizes = comma == std::string_view::npos ? std::string_view{} : sizes.substr(comma + 1);
  }
  // An empty list would hand the body over whole and make both runs the same.
  if (pieces.empty()) pieces.push_back(1);
  std::string body(in);

  Outcome whole = run(io, body, {});
  Outcome split = run(io, body, pieces);
  if (whole.res.body != split.res.body)
    std::fprintf(stderr, "in one piece: %s\nin pieces:    %s\n", whole.res.body.c_str(), split.res.body.c_str());
  FUZZ_CHECK(whole.ok == split.ok);
  FUZZ_CHECK(whole.res.status == split.res.status);
  FUZZ_CHECK(whole.res.body == split.res.body);
  // Compared after a refusal too, so fields filled in before the error must also match.
  FUZZ_CHECK(whole.rec == split.rec);

  if (whole.ok) {
    FUZZ_CHECK(whole.res.body.empty());
    FUZZ_CHECK(text::utf8::sanitize(whole.rec.name) == whole.rec.name);
  } else {
    FUZZ_CHECK(whole.res.status == 400);
    boost::system::error_code ec;
    auto v = boost::json::parse(whole.res.body, ec);
    // The type is checked first because as_object needs an object; if_contains then gives null for
    // a missing key.
    FUZZ_CHECK(!ec && v.is_object());
    auto* err = v.as_object().if_contains("error");
    FUZZ_CHECK(err && err->is_string());
    FUZZ_CHECK(std::string_view(err->as_string()).starts_with("invalid JSON body: "));
  }
  return 0;
}
