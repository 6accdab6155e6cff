/*
 * Runs foundation::decodeJSON over scripted request bodies and checks the filled record, the
 * response and how far the body was read. decode() ties a Record's members to JSON keys, drives
 * the coroutine to its end on its own io_context and returns the result, while FakeBody hands out
 * the bytes in chunks of a chosen size and keeps the limit and read position for the test to
 * inspect afterwards. Success must leave the response body empty; failure must give status 400
 * with a JSON error. Some inputs run with two chunk sizes, because where a read happens to end
 * must not change the outcome.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstring>
#include <optional>

#include "foundation/http_util.h"

namespace {

namespace asio = boost::asio;

// Serves a fixed body in chunks and enforces the limit the way the server's
// reader does: a read that would go past it fails.
class FakeBody : public http::BodyReader {
 public:
  // A failAtEnd error takes the place of the clean end: once the last byte is delivered, read()
  // returns it instead of 0. The chunk must be above zero, since a read of 0 bytes means the end
  // of the body.
  FakeBody(std::string body, std::size_t chunk, std::optional<http::BodyError> failAtEnd = std::nullopt)
      : body_(std::move(body)), chunk_(chunk), failAtEnd_(std::move(failAtEnd)) {}

  void setLimit(std::uint64_t limit) override { limit_ = limit; }

  asio::awaitable<std::expected<std::size_t, http::BodyError>> read(char* buf, std::size_t size) override {
    // The end is tested before the limit, so a body of exactly the limit still ends with 0. In the
    // other order, the read after its last byte would report TooLarge.
    if (pos_ == body_.size()) {
      if (failAtEnd_) co_return std::unexpected(*failAtEnd_);
      co_return 0;
    }
    if (limit_ && pos_ >= *limit_) {
      co_return std::unexpected(http::BodyError{http::BodyErrorKind::TooLarge, "http: request body too large"});
    }
    // The smallest of buffer, chunk and remainder decides the size, so a chunk of 1 puts a read
    // boundary between any two bytes, even inside an escape or a literal.
    std::size_t n = std::min({size, chunk_, body_.size() - pos_});
    // pos_ is below the limit here, so the subtraction cannot wrap. With chunk 1000, a buffer at
    // least that large and limit 1048576, the 1049th read starts at 1048000 and yields 576 bytes;
    // the one after it fails if the body goes on.
    if (limit_) n = std::min<std::size_t>(n, *limit_ - pos_);
    std::memcpy(buf, body_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

  std::optional<std::uint64_t> limit() const { return limit_; }
  std::size_t consumed() const { return pos_; }

 private:
  std::string body_;
  std::size_t chunk_;
  std::optional<http::BodyError> failAtEnd_;
  // Empty until setLimit() is called, and then nothing is capped. This lets a test tell that the
  // decoder set a limit at all.
  std::optional<std::uint64_t> limit_;
  std::size_t pos_ = 0;
};

// The starting values are mostly ones that a decoder would not produce by clearing a field, so an
// untouched member can be told from one set to empty, zero or null.
struct Record {
  std::string Username = "keep";
  std::string Password;
  bool IsAdmin = false;
  std::int64_t Quota = -1;
  std::optional<std::int64_t> Days = 99;
};

struct Outcome {
  bool ok = false;
  http::Response res;
  Record rec;
};

// The body is taken by reference so that the caller can read limit() and consumed() after the
// decoding.
Outcome decode(FakeBody& body) {
  Outcome out;
  // These pointers lead into out, so out, the array and the request must all outlive the
  // coroutine. They do, because ctx.run() returns before the function does.
  const foundation::JsonField fields[] = {
      {"username", &out.rec.Username},
      {"password", &out.rec.Password},
      {"is_admin", &out.rec.IsAdmin},
      {"quota", &out.rec.Quota},
      {"days", &out.rec.Days},
  };
  http::Request req;
  req.body = &body;
  asio::io_context ctx;
  // An exception from the coroutine is rethrown here and leaves through ctx.run(), so it fails the
  // test instead of passing as an ordinary false result.
  asio::co_spawn(ctx, foundation::decodeJSON(req, out.res, fields), [&](std::exception_ptr e, bool ok) {
    if (e) std::rethrow_exception(e);
    out.ok = ok;
  });
  ctx.run();
  return out;
}

// Builds the whole expected body, line feed included. The message is escaped on the way, which
// matters for errors that quote a character, such as '\"' or '\\x01'.
std::string errorBody(std::string_view message) {
  std::string out = R"({"error":)";
  text::appendJsonString(out, message);
  return out + "}\n";
}

// Must equal the limit that decodeJSON sets; the table compares the two in every case.
constexpr std::size_t kLimit = 1048576;

// An object of exactly `size` bytes: {"username":"aaaa..."}
std::string objectOfSize(std::size_t size) {
  // The head takes 13 bytes and the tail 2, so the name gets size - 15 letters. That is where
  // kLimit - 15 in the table comes from. A size below 15 would wrap around.
  const std::string head = R"({"username":")", tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

TEST(DecodeJSON, Table) {
  // The defaults repeat the starting values of Record, so a row lists only what should change.
  // Rows are filled by position: one that needs another chunk or days value has to spell out the
  // defaults before it.
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // empty: success
    std::string username = "keep";
    bool isAdmin = false;
    std::int64_t quota = -1;
    std::size_t chunk = 4096;
    std::optional<std::int64_t> days = 99;
  };
  const std::string p = "invalid JSON body: ";
  // The raw NUL row passes its length, 17, because a string built from the bare literal would stop
  // at the NUL. In the row with more text after a full-size object, the object closes on the last
  // permitted byte, so it passes only if the decoder does not ask for another read.
  const Case cases[] = {
      {"empty", "", p + "EOF"},
      {"only white space", " \r\n\t ", p + "EOF"},
      {"truncated object", R"({"username":"al)", p + "unexpected EOF"},
      {"truncated after blanks", "  {", p + "unexpected EOF"},
      {"truncated literal", "tru", p + "unexpected EOF"},
      {"full record", R"({"username":"al","password":"pw","is_admin":true,"quota":12})", "", "al", true, 12},
      {"byte by byte", R"( {"username":"al","is_admin":true} )", "", "al", true, -1, 1},
      {"two values: first wins", R"({"username":"a"} {"username":"b"})", "", "a"},
      {"trailing garbage is not examined", R"({"username":"a"}}}not json)", "", "a"},
      {"key in capitals", R"({"USERNAME":"x","Is_Admin":true})", "", "x", true},
      {"last matching key wins", R"({"username":"y","UserName":"x"})", "", "x"},
      {"exact key after folded", R"({"UserName":"x","username":"y"})", "", "y"},
      {"repeated key", R"({"username":"a","username":"b"})", "", "b"},
      {"escapes decoded", R"({"username":"\u0041\n\ud83d\ude00"})", "", "A\n\xF0\x9F\x98\x80"},
      {"unknown keys ignored", R"({"other":[1,{"a":[null]}],"username":"u","x":{}})", "", "u"},
      {"null leaves the field", R"({"username":null,"quota":null})", "", "keep"},
      {"top-level null", "null", "", "keep"},
      {"negative quota", R"({"quota":-9223372036854775808})", "", "keep", false, INT64_MIN},
      {"optional integer set", R"({"days":7})", "", "keep", false, -1, 4096, 7},
      {"null empties an optional integer", R"({"days":7,"days":null})", "", "keep", false, -1, 4096, std::nullopt},
      {"string for optional integer", R"({"days":"7"})", p + "json: cannot unmarshal string into field days of type int64"},
      {"fraction for optional integer", R"({"days":2.0})", p + "json: cannot unmarshal number 2 into field days of type int64"},
      {"invalid UTF-8 cleaned", "{\"username\":\"a\xff\xc3\"}", "", "a\xEF\xBF\xBD\xEF\xBF\xBD"},
      // No stored or checked text can hold a NUL; an unknown key's value is never looked at.
      {"escaped NUL", R"({"username":"a\u0000b"})",
       p + "json: cannot unmarshal string with a NUL character into field username of type string"},
      {"escaped NUL alone", R"({"USERNAME":"\u0000"})",
       p + "json: cannot unmarshal string with a NUL character into field username of type string"},
      {"escaped NUL in an unknown member", R"({"other":"\u0000","username":"u"})", "", "u"},
      {"raw NUL", std::string("{\"username\":\"a\0\"}", 17), p + "invalid character '\\x00': syntax error"},
      {"string for bool", R"({"is_admin":"yes"})", p + "json: cannot unmarshal string into field is_admin of type bool"},
      {"number for string", R"({"username":5})", p + "json: cannot unmarshal number 5 into field username of type string"},
      {"fraction for integer", R"({"quota":1.5})", p + "json: cannot unmarshal number 1.5 into field quota of type int64"},
      {"too big for integer", R"({"quota":9223372036854775808})",
       p + "json: cannot unmarshal number 9223372036854775808 into field quota of type int64"},
      {"object for string", R"({"username":{}})", p + "json: cannot unmarshal object into field username of type string"},
      {"array at top", "[1]", p + "json: cannot unmarshal array into value of type object"},
      {"number at top", "123", p + "json: cannot unmarshal number 123 into value of type object"},
      {"string at top", R"("x")", p + "json: cannot unmarshal string into value of type object"},
      {"not JSON", "hello", p + "invalid character 'h': syntax error"},
      {"bad character in object", R"({"username" "x"})", p + "invalid character '\"': syntax error"},
      {"control byte", "\x01", p + "invalid character '\\x01': syntax error"},
      // The character named is the bad one, however the body was cut into reads.
      {"bad first digit of an escape", R"({"username":"\u]83d and more"})", p + "invalid character ']': expected hex digit"},
      {"bad first digit, byte by byte", R"({"username":"\u]83d and more"})", p + "invalid character ']': expected hex digit",
       "keep", false, -1, 1},
      {"bad second digit of an escape", R"({"username":"\u1x3g and more"})", p + "invalid character 'x': expected hex digit"},
      {"broken literal", R"({"is_admin":tru, "username":"x"})", p + "invalid character ',': syntax error"},
      {"broken literal, byte by byte", R"({"is_admin":fals, "username":"x"})", p + "invalid character ',': syntax error",
       "keep", false, -1, 1},
      {"bad digit in a low surrogate", R"({"username":"\ud83d\u]e00 and more"})",
       p + "invalid character ']': expected hex digit"},
      {"exactly the limit", objectOfSize(kLimit), "", std::string(kLimit - 15, 'a')},
      {"complete within the limit, more after", objectOfSize(kLimit) + "   {\"x\":", "", std::string(kLimit - 15, 'a')},
      {"open past the limit", objectOfSize(kLimit + 1), p + "http: request body too large"},
      {"open past the limit, small reads", R"({"username":")" + std::string(kLimit, 'a'),
       p + "http: request body too large", "keep", false, -1, 1000},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeBody body(tc.body, tc.chunk);
    Outcome out = decode(body);
    EXPECT_EQ(body.limit(), std::optional<std::uint64_t>(kLimit));
    if (tc.error.empty()) {
      ASSERT_TRUE(out.ok) << out.res.body;
      // The decoder writes to the response only when it fails, leaving it free for the handler on
      // success.
      EXPECT_TRUE(out.res.body.empty());
      EXPECT_EQ(out.rec.Username, tc.username);
      EXPECT_EQ(out.rec.IsAdmin, tc.isAdmin);
      EXPECT_EQ(out.rec.Quota, tc.quota);
      EXPECT_EQ(out.rec.Days, tc.days);
    } else {
      ASSERT_FALSE(out.ok);
      // Every failure has the same status, including a body over the limit; only the message tells
      // them apart.
      EXPECT_EQ(out.res.status, 400);
      EXPECT_EQ(out.res.headers.get("Content-Type").value_or(""), "application/json; charset=utf-8");
      EXPECT_EQ(out.res.body, errorBody(tc.error));
    }
  }
}

TEST(DecodeJSON, StopsReadingAfterTheFirstValue) {
  // The rest of the body is left unread, so a slow or endless sender cannot hold the handler.
  const std::string first = R"({"username":"a"})";
  // One byte per read makes the count exact: the decoder must stop after 16 of the 100018 bytes. A
  // larger chunk would bring in blanks along with the closing brace.
  FakeBody body(first + std::string(100000, ' ') + "{}", 1);
  Outcome out = decode(body);
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(body.consumed(), first.size());
}

TEST(DecodeJSON, ReaderFailure) {
  // All 12 bytes arrive in the first read and the error comes with the next one. The reader's
  // message follows the usual prefix, so the client sees the same text as for an object cut short
  // by a clean end.
  FakeBody body(R"({"username":)", 4096, http::BodyError{http::BodyErrorKind::Truncated, "unexpected EOF"});
  Outcome out = decode(body);
  ASSERT_FALSE(out.ok);
  EXPECT_EQ(out.res.body, errorBody("invalid JSON body: unexpected EOF"));
}

}  // namespace
