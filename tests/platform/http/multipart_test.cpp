/*
 * Feeds form bodies to the incremental multipart parser and to the coroutine readForm, and
 * compares what comes out with hand-written results. For the parser, parse() pumps a table body
 * through in chosen pieces and folds the events into an Outcome, which must be the same under each
 * split tried. Two smaller tables cover lastElement and boundaryOf. The readForm tests run the
 * coroutine on their own io_context, with an in-memory body as source and a recorder for file
 * parts, so that both the returned text fields and the streamed files can be checked.
 */
#include "platform/http/multipart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace mp = http::multipart;
using Event = mp::Parser::Event;

// The table rows and both places that copy a part header fill this by position, so the order of
// the fields matters.
struct Part {
  std::string formName;
  bool isFile = false;
  std::string fileName;
  std::string contentType;
  std::string content;
  bool operator==(const Part&) const = default;
};

// What a body parses to: its parts, or the error that stopped it.
struct Outcome {
  std::vector<Part> parts;
  // Empty means the body parsed; operator<< tests this to choose what to print.
  std::string error;
  bool operator==(const Outcome&) const = default;
};

// GoogleTest uses this when two Outcomes differ. PrintToString quotes and escapes the strings, so
// a stray CR or LF shows in the message.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  if (!o.error.empty()) return os << "error: " << o.error;
  os << o.parts.size() << " parts:";
  for (const auto& p : o.parts)
    os << " {name=" << testing::PrintToString(p.formName) << (p.isFile ? " file=" : "")
       << (p.isFile ? testing::PrintToString(p.fileName) : "") << " type=" << testing::PrintToString(p.contentType)
       << " content=" << testing::PrintToString(p.content) << "}";
  return os;
}

// Feeds `body` cut at the given offsets and collects the events.
Outcome parse(const std::string& body, const std::vector<std::size_t>& cuts, mp::Limits limits = {}) {
  // Table bodies use the boundary XyZ, which is passed without the leading dashes that the
  // delimiter lines carry.
  mp::Parser p("XyZ", limits);
  Outcome out;
  // Cuts must ascend and stay inside the body. The subtraction until - fed is unsigned, so a
  // smaller offset would wrap, feed the whole rest and then move fed backwards.
  std::size_t fed = 0, nextCut = 0;
  // True between PartBegin and PartEnd; the checks on it prove that parts never nest and that End
  // does not arrive inside one.
  bool open = false;
  for (;;) {
    switch (p.next()) {
      case Event::NeedInput: {
        // An empty body gets here on the first request. The break leaves only the switch, so the
        // loop asks the parser again and relies on finish() leading to End or Error.
        if (fed == body.size()) {
          p.finish();
          break;
        }
        // With a 10-byte body and cuts {3, 7} the pieces are bytes 0-3, 3-7 and 7-10; once the
        // cuts run out, the rest goes in one piece.
        std::size_t until = nextCut < cuts.size() ? cuts[nextCut++] : body.size();
        p.feed(std::string_view(body).substr(fed, until - fed));
        fed = until;
        break;
      }
      case Event::PartBegin: {
        EXPECT_FALSE(open);
        const auto& h = p.header();
        out.parts.push_back(Part{h.formName, h.isFile, h.fileName, h.contentType, {}});
        open = true;
        break;
      }
      case Event::PartData:
        EXPECT_TRUE(open);
        // A part without content must show as PartBegin followed directly by PartEnd, not as an
        // empty data event.
        EXPECT_FALSE(p.data().empty());
        // One part's content may arrive in several events, depending on the cuts, so it is
        // appended.
        out.parts.back().content += p.data();
        break;
      case Event::PartEnd:
        EXPECT_TRUE(open);
        open = false;
        break;
      case Event::End:
        EXPECT_FALSE(open);
        // End has to be sticky: asking again must not restart or change the result. Error is held
        // to the same rule below.
        EXPECT_EQ(p.next(), Event::End);
        return out;
      case Event::Error:
        EXPECT_EQ(p.next(), Event::Error);
        // Parts collected before the error are dropped, so error rows expect an empty list even
        // when, as with three parts under a limit of two, some were complete.
        return Outcome{{}, p.error()};
    }
  }
}

const std::string kSimple =
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"name\"\r\n"
    "\r\n"
    "My site\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"files\"; filename=\"index.html\"\r\n"
    "Content-Type: text/html\r\n"
    "\r\n"
    "<h1>hi</h1>\r\n"
    "--XyZ--\r\n";

struct Case {
  const char* what;
  std::string body;
  Outcome want;
  mp::Limits limits = {};
};

std::vector<Case> cases() {
  std::vector<Case> c;
  c.push_back({"text field and file", kSimple,
               {{{"name", false, "", "", "My site"}, {"files", true, "index.html", "text/html", "<h1>hi</h1>"}}, ""}});
  // The closing line is the first delimiter here, so it ends the form at once. The part written
  // after it is epilogue, and the result is no parts and no error.
  c.push_back({"preamble and epilogue are ignored",
               "This is the preamble.\r\n--XyZ--\r\n\r\n--XyZ\r\n"
               "Content-Disposition: form-data; name=a\r\n\r\nx\r\n--XyZ--\r\nepilogue --XyZ\r\n",
               {{}, ""}});
  // XyZ followed directly by W is not the boundary, so the line is skipped as preamble. The body
  // also ends without a CRLF after the closing dashes, which is accepted.
  c.push_back({"a preamble line that only starts like the boundary",
               "--XyZW\r\n--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nx\r\n--XyZ--",
               {{{"a", false, "", "", "x"}}, ""}});
  // Only a CRLF, then --XyZ, then a proper line ending or closing dashes ends the content. That
  // last CRLF belongs to the delimiter, while the CRLF that opens the content is kept.
  c.push_back({"delimiter look-alikes inside content",
               "--XyZ\r\nContent-Disposition: form-data; name=f; filename=f.bin\r\n\r\n"
               "\r\n--XyZW\r\n--XyZ-x\r\n-XyZ--XyZ\r\r\n\r\n-\r\n--Xy\r\n--XyZ--",
               {{{"f", true, "f.bin", "", "\r\n--XyZW\r\n--XyZ-x\r\n-XyZ--XyZ\r\r\n\r\n-\r\n--Xy"}}, ""}});
  // In the first part the CRLF after the header's blank line already starts the next delimiter, so
  // the content is empty. The second part has a blank line only and gets an empty name.
  c.push_back({"blanks after a boundary, empty content, no header",
               "--XyZ \t\r\nContent-Disposition: form-data; name=e\r\n\r\n\r\n--XyZ\r\n\r\nbare\r\n--XyZ--",
               {{{"e", false, "", "", ""}, {"", false, "", "", "bare"}}, ""}});
  // The line starting with a tab continues the disposition line. Content-Type is kept whole, with
  // its charset parameter.
  c.push_back({"header names, disposition type and parameter names in any case; folded lines",
               "--XyZ\r\ncontent-disposition: Form-Data;\r\n\tNAME=\"up\"; FileName=\"a.txt\"\r\n"
               "CONTENT-TYPE:text/plain; charset=utf-8\r\n\r\nA\r\n--XyZ--",
               {{{"up", true, "a.txt", "text/plain; charset=utf-8", "A"}}, ""}});
  // A backslash before an ordinary letter stays a separator: C:\dir\x.txt gives x.txt, whereas
  // dropping the backslashes would give dirx.txt. Before a quote it is an escape and leaves the
  // quote in the name.
  c.push_back({"file names reduced to their last element; escapes in quoted values",
               "--XyZ\r\nContent-Disposition: form-data; name=\"files\"; filename=\"site/css/app.css\"\r\n\r\n1\r\n"
               "--XyZ\r\nContent-Disposition: form-data; name=\"files\"; filename=\"C:\\dir\\x.txt\"\r\n\r\n2\r\n"
               "--XyZ\r\nContent-Disposition: form-data; name=\"q\\\"d\"; filename=\"a\\\\b\\\"c\"\r\n\r\n3\r\n"
               "--XyZ\r\nContent-Disposition: form-data; name=\"d\"; filename=\"dir/\"\r\n\r\n4\r\n--XyZ--",
               {{{"files", true, "app.css", "", "1"},
                 {"files", true, "x.txt", "", "2"},
                 {"q\"d", true, "b\"c", "", "3"},
                 {"d", true, "dir", "", "4"}},
                ""}});
  // None of these is an error; the part is still delivered with its content. A wrong disposition
  // type, a repeated parameter or an unterminated quote leaves the name empty. A missing name does
  // not discard the file name, and an empty file name makes the part a text field.
  c.push_back({"parts that make no form field",
               "--XyZ\r\nContent-Disposition: attachment; name=a\r\n\r\n1\r\n"
               "--XyZ\r\nContent-Disposition: form-data; filename=f\r\n\r\n2\r\n"
               "--XyZ\r\nContent-Disposition: form-data; name=a; name=b\r\n\r\n3\r\n"
               "--XyZ\r\nContent-Disposition: form-data; name=\"unterminated\r\n\r\n4\r\n"
               "--XyZ\r\nContent-Disposition: form-data; name=t; filename=\"\"\r\n\r\n5\r\n--XyZ--",
               {{{"", false, "", "", "1"},
                 {"", true, "f", "", "2"},
                 {"", false, "", "", "3"},
                 {"", false, "", "", "4"},
                 {"t", false, "", "", "5"}},
                ""}});
  c.push_back({"empty body", "", {{}, "multipart: no boundary found"}});
  c.push_back({"no closing boundary", "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nabc\r\n",
               {{}, "multipart: unexpected end of form"}});
  c.push_back({"body ends inside the header", "--XyZ\r\nContent-Disposition: form-data; name=a\r\n",
               {{}, "multipart: unexpected end of form"}});
  // A boundary with neither a line ending nor closing dashes after it is unfinished, not a closing
  // line.
  c.push_back({"body ends after a boundary", "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nabc\r\n--XyZ",
               {{}, "multipart: unexpected end of form"}});
  c.push_back({"text after the boundary's blanks", "--XyZ x\r\n\r\n--XyZ--",
               {{}, "multipart: malformed boundary line"}});
  c.push_back({"header line without colon", "--XyZ\r\nContent-Disposition form-data\r\n\r\nx\r\n--XyZ--",
               {{}, "multipart: malformed part header line"}});
  c.push_back({"header line with a lone line feed", "--XyZ\r\nA: b\nC: d\r\n\r\nx\r\n--XyZ--",
               {{}, "multipart: malformed part header line"}});
  // A leading blank marks a continuation, and the first header line has nothing to continue.
  c.push_back({"continuation without a line", "--XyZ\r\n folded: x\r\n\r\nx\r\n--XyZ--",
               {{}, "multipart: malformed part header line"}});
  {
    // The header section counts with its blank line: 40 bytes pass a limit of 40, 41 do not.
    std::string h38 = "A: " + std::string(33, 'x') + "\r\n";  // 38 bytes + "\r\n" = 40
    mp::Limits l;
    l.maxHeaderBytes = 40;
    c.push_back({"header at its limit", "--XyZ\r\n" + h38 + "\r\nx\r\n--XyZ--", {{{"", false, "", "", "x"}}, ""}, l});
    // The extra y goes in after the colon, so the line is still well formed and only its size, 39
    // + 2 = 41 bytes, can cause the refusal.
    c.push_back({"header over its limit", "--XyZ\r\n" + h38.substr(0, 2) + "y" + h38.substr(2) + "\r\nx\r\n--XyZ--",
                 {{}, "multipart: part header too large"}, l});
    // No line ending ever comes, so the limit must be applied while the line is still incomplete;
    // otherwise the error would be the unexpected end of the form.
    c.push_back({"endless header", "--XyZ\r\n" + std::string(60, 'h'), {{}, "multipart: part header too large"}, l});
  }
  {
    mp::Limits l;
    l.maxParts = 2;
    // A boundary line, an empty header and the content p; the trailing CRLF belongs to whichever
    // delimiter follows.
    std::string part = "--XyZ\r\n\r\np\r\n";
    c.push_back({"parts at their limit", part + part + "--XyZ--", {{{"", false, "", "", "p"}, {"", false, "", "", "p"}}, ""}, l});
    c.push_back({"parts over their limit", part + part + part + "--XyZ--", {{}, "multipart: more than 2 parts"}, l});
  }
  return c;
}

TEST(MultipartParser, SameResultForEveryWayOfSplittingTheInput) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parse(c.body, {}, c.limits), c.want);
    std::vector<std::size_t> bytes;
    // The cuts are 1 to size - 1; parse() sends the last byte itself when the cuts run out.
    for (std::size_t i = 1; i < c.body.size(); ++i) bytes.push_back(i);
    EXPECT_EQ(parse(c.body, bytes, c.limits), c.want) << "fed one byte at a time";
    for (std::size_t i = 1; i < c.body.size(); ++i) {
      // The first round has j == i and tests a single cut; later rounds add a second cut 13, 26,
      // ... bytes further on. Stepping by 13 keeps the number of pairs down for each body.
      for (std::size_t j = i; j < c.body.size(); j += 13) {
        // Passing {i, i} would feed an empty piece in between, so equal offsets are passed as one
        // cut.
        auto got = parse(c.body, j == i ? std::vector<std::size_t>{i} : std::vector<std::size_t>{i, j}, c.limits);
        if (got != c.want) {
          ADD_FAILURE() << "cut at " << i << " and " << j << ": " << got;
          // Leaves the whole test at the first bad split, since the neighbouring splits would
          // probably repeat the same failure many times.
          return;
        }
      }
    }
  }
}

TEST(MultipartParser, LargeContentPassesThroughInPieces) {
  std::string content;
  // Each repeat holds CRLF--XyZ- and a CRLF with one dash, which start like a delimiter, so the
  // parser keeps meeting false starts through 3 MiB of content.
  for (int i = 0; content.size() < (3 << 20); ++i) content += "line " + std::to_string(i) + "\r\n--XyZ-\r\n-";
  std::string body = "--XyZ\r\nContent-Disposition: form-data; name=f; filename=big\r\n\r\n" + content + "\r\n--XyZ--";
  mp::Parser p("XyZ");
  std::string got;
  std::size_t fed = 0, largest = 0;
  for (bool done = false; !done;) {
    switch (p.next()) {
      case Event::NeedInput: {
        std::size_t n = std::min<std::size_t>(body.size() - fed, 65536);
        if (n == 0) p.finish();
        p.feed(std::string_view(body).substr(fed, n));
        fed += n;
        break;
      }
      case Event::PartData:
        got += p.data();
        largest = std::max(largest, p.data().size());
        break;
      case Event::End:
        done = true;
        break;
      case Event::Error:
        // FAIL() returns from the test, so control does not run on into the default case.
        FAIL() << p.error();
      default:
        break;
    }
  }
  // Compared as a bool so that a failure does not print megabytes of content.
  EXPECT_TRUE(got == content);
  // A piece may exceed the 65536-byte chunk by 16 bytes, enough for a held-back delimiter start
  // such as CRLF--XyZ (7 bytes). A parser that gathered the whole content first would fail here.
  EXPECT_LE(largest, 65536u + 16) << "content is handed out as it arrives";
}

TEST(Multipart, LastElement) {
  struct C {
    const char* in;
    const char* want;
  };
  // Both slash kinds separate, and trailing ones are dropped first, so a/b// gives b. A letter
  // with a colon in front is removed, but 1:x stays whole. Dots are not resolved, and a path of
  // separators alone gives an empty string.
  const C cases[] = {
      {"index.html", "index.html"}, {"site/css/app.css", "app.css"}, {"a\\b\\c.txt", "c.txt"},
      {"C:\\x\\y.txt", "y.txt"},    {"C:y.txt", "y.txt"},            {"dir/", "dir"},
      {"a/b//", "b"},               {"/", ""},                        {"C:\\", ""},
      {"..", ".."},                 {"a/..", ".."},                   {"1:x", "1:x"},
      {"name with spaces", "name with spaces"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(mp::lastElement(c.in), c.want);
  }
}

TEST(Multipart, BoundaryOf) {
  struct C {
    std::string in;
    std::optional<std::string> want;
  };
  // A row without a wanted value expects an error. Type and parameter names match in any case, a
  // trailing semicolon is allowed, and a repeated, empty or unterminated boundary is refused. The
  // longest accepted boundary is 70 characters.
  const C cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"multipart/form-data;boundary=\"a b:c\"", "a b:c"},
      {"Multipart/Form-Data; charset=utf-8; BOUNDARY=x", "x"},
      {"multipart/form-data; boundary=abc;", "abc"},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data; boundary=\"\"", std::nullopt},
      {"multipart/form-dataX; boundary=abc", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"multipart/form-data; boundary=a; boundary=b", std::nullopt},
      {"multipart/form-data; boundary", std::nullopt},
      {"multipart/form-data; boundary=\"abc", std::nullopt},
      {"multipart/form-data; boundary=" + std::string(70, 'b'), std::string(70, 'b')},
      {"multipart/form-data; boundary=" + std::string(71, 'b'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = mp::boundaryOf(c.in);
    if (c.want) {
      EXPECT_EQ(got.value_or("<error: " + got.error() + ">"), *c.want);
    } else {
      // The streamed *got is evaluated only when the expectation fails, which is when a value
      // exists.
      EXPECT_FALSE(got.has_value()) << *got;
    }
  }
}

// --- readForm ----------------------------------------------------------------

class FakeBody : public http::BodyReader {
 public:
  // The chunk size must be above zero: a zero chunk would make read() return 0, the end mark,
  // before the body is used up.
  FakeBody(std::string body, std::size_t chunk, std::optional<http::BodyError> failAtEnd = std::nullopt)
      : body_(std::move(body)), chunk_(chunk), failAtEnd_(std::move(failAtEnd)) {}
  // Limits are ignored here; the test for an oversized body passes the matching error as failAtEnd
  // instead.
  void setLimit(std::uint64_t) override {}
  asio::awaitable<std::expected<std::size_t, http::BodyError>> read(char* buf, std::size_t size) override {
    // The position stays at the end, so further reads give the same answer: the chosen error, or 0
    // for a normal end.
    if (pos_ == body_.size()) {
      if (failAtEnd_) co_return std::unexpected(*failAtEnd_);
      co_return 0;
    }
    // With a large enough buffer, 2500 bytes in chunks of 1000 come out as 1000, 1000, 500 and
    // then 0.
    std::size_t n = std::min({size, chunk_, body_.size() - pos_});
    std::memcpy(buf, body_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  std::size_t consumed() const { return pos_; }

 private:
  std::string body_;
  std::size_t chunk_;
  std::optional<http::BodyError> failAtEnd_;
  std::size_t pos_ = 0;
};

// Records the file parts; can refuse one at a chosen byte count.
class Files : public mp::FileParts {
 public:
  std::expected<void, std::string> begin(const mp::PartHeader& h) override {
    got.push_back(Part{h.formName, h.isFile, h.fileName, h.contentType, {}});
    return {};
  }
  std::expected<void, std::string> data(std::string_view b) override {
    // Relies on begin() having added the current part. The bytes are stored before the check, so
    // the refused piece is recorded too, and the count starts anew with each part.
    got.back().content += b;
    if (refuseAt && got.back().content.size() >= *refuseAt) return std::unexpected(std::string("too big"));
    return {};
  }
  std::expected<void, std::string> end() override {
    ++ended;
    return {};
  }
  std::vector<Part> got;
  int ended = 0;
  std::optional<std::size_t> refuseAt;
};

std::expected<std::vector<mp::Field>, mp::FormError> readForm(FakeBody& body, Files& files,
                                                              std::string_view ct = "multipart/form-data; boundary=XyZ",
                                                              mp::Limits limits = {}) {
  // Stays empty until the completion handler runs, as there is no result to hold before that.
  std::optional<std::expected<std::vector<mp::Field>, mp::FormError>> out;
  asio::io_context ctx;
  asio::co_spawn(ctx, mp::readForm(body, ct, files, limits), [&](std::exception_ptr e, auto r) {
    // An exception thrown in the coroutine leaves through ctx.run() and fails the calling test.
    if (e) std::rethrow_exception(e);
    out = std::move(r);
  });
  // Returns once the coroutine and its handler are done, so the references to body and files last
  // long enough and out is set before it is read.
  ctx.run();
  return std::move(*out);
}

TEST(MultipartReadForm, TextFieldsReturnedFilesStreamed) {
  std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"files\"; filename=\"a.txt\"\r\n\r\n" + std::string(100000, 'a') +
      "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\n  site  \r\n"
      "--XyZ\r\nContent-Disposition: attachment; name=\"x\"; filename=\"ignored\"\r\n\r\nzzz\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nsecond\r\n--XyZ--\r\n";
  // From one byte per read up to a chunk larger than the body, so delimiters are met both split
  // and whole.
  for (std::size_t chunk : {1u, 7u, 4096u, 1u << 20}) {
    SCOPED_TRACE(chunk);
    FakeBody b(body, chunk);
    Files f;
    auto r = readForm(b, f);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].name, "name");
    EXPECT_EQ((*r)[0].value, "  site  ");
    EXPECT_EQ((*r)[1].value, "second");
    // The attachment part reaches neither the recorder nor the returned fields, although it has a
    // name and a file name.
    ASSERT_EQ(f.got.size(), 1u);
    EXPECT_EQ(f.got[0].fileName, "a.txt");
    EXPECT_TRUE(f.got[0].content == std::string(100000, 'a'));
    EXPECT_EQ(f.ended, 1);
  }
}

TEST(MultipartReadForm, Failures) {
  // Has no closing delimiter, so in the rows with a reader error that error must be reported, not
  // the parser's own unexpected end.
  const std::string file = "--XyZ\r\nContent-Disposition: form-data; name=f; filename=f\r\n\r\n" + std::string(5000, 'f');
  using K = mp::FormError::Kind;
  struct C {
    const char* what;
    std::string ct, body;
    std::optional<http::BodyError> failAtEnd;
    std::optional<std::size_t> refuseAt;
    mp::Limits limits;
    K kind;
    std::string message;
  };
  mp::Limits smallText;
  smallText.maxTextBytes = 10;
  // Errors from the body reader count as Malformed, even the too-large one; Stopped is reserved
  // for a refusal by the file consumer.
  const C cases[] = {
      {"not a form", "text/plain", kSimple, {}, {}, {}, K::Malformed, "Content-Type is not multipart/form-data"},
      {"no boundary", "multipart/form-data", kSimple, {}, {}, {}, K::Malformed, "no boundary in Content-Type"},
      {"body cut off", "multipart/form-data; boundary=XyZ", file,
       http::BodyError{http::BodyErrorKind::Truncated, "unexpected EOF"}, {}, {}, K::Malformed, "unexpected EOF"},
      {"body over its limit", "multipart/form-data; boundary=XyZ", file,
       http::BodyError{http::BodyErrorKind::TooLarge, "http: request body too large"}, {}, {}, K::Malformed,
       "http: request body too large"},
      {"consumer refuses", "multipart/form-data; boundary=XyZ", file + "\r\n--XyZ--", {}, 3000, {}, K::Stopped,
       "too big"},
      // "name" (4) + "0123456" (7) = 11 bytes of text.
      {"text over its limit", "multipart/form-data; boundary=XyZ",
       "--XyZ\r\nContent-Disposition: form-data; name=name\r\n\r\n0123456\r\n--XyZ--", {}, {}, smallText,
       K::Malformed, "multipart: text fields too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeBody b(c.body, 1000, c.failAtEnd);
    Files f;
    f.refuseAt = c.refuseAt;
    auto r = readForm(b, f, c.ct, c.limits);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message, c.message);
    if (c.refuseAt) {
      // The part's head takes 61 bytes, so three full reads bring 2939 content bytes and the
      // fourth passes 3000. Reading can then stop at 4000 of 5070 bytes.
      EXPECT_LT(b.consumed(), c.body.size()) << "reading stops when the consumer refuses";
    }
  }
}

TEST(MultipartReadForm, ThousandPartsPassOneMoreFails) {
  auto form = [](int parts) {
    std::string body;
    for (int i = 0; i < parts; ++i) body += "--XyZ\r\nContent-Disposition: form-data; name=t\r\n\r\nv\r\n";
    return body + "--XyZ--\r\n";
  };
  FakeBody ok(form(1000), 65536);
  Files f;
  // The limits are the defaults, so this pins the default part limit at 1000. The parts have no
  // file name, so f records nothing and can be shared by both runs.
  auto r = readForm(ok, f);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->size(), 1000u);

  FakeBody over(form(1001), 65536);
  auto r2 = readForm(over, f);
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().message, "multipart: more than 1000 parts");
}

}  // namespace
