#include "platform/http/multipart.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "platform/http/trim.h"

namespace http::multipart {

namespace {

constexpr std::size_t kReadSize = 256 * 1024;
// Blanks allowed between a boundary and the end of its line.
constexpr std::size_t kMaxPadding = 256;
constexpr std::size_t kMaxBoundary = 70;

bool isTSpecial(char c) { return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos; }

bool isTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 32 && u < 127 && !isTSpecial(c);
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A header value of the form `type *(";" name "=" value)`, as Content-Type and
// Content-Disposition are written.
struct ParamValue {
  std::string type;  // lower-cased
  std::vector<std::pair<std::string, std::string>> params;  // names lower-cased, in order

  const std::string* param(std::string_view name) const {
    for (const auto& [k, v] : params)
      if (k == name) return &v;
    return nullptr;
  }
};

// A quoted string starting at s[i] == '"'. A backslash escapes a following
// special character; before anything else it stands for itself, as file
// paths from some clients arrive with their backslashes unescaped.
std::optional<std::string> quotedString(std::string_view s, std::size_t& i) {
  std::string out;
  for (++i; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      ++i;
      return out;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    if (c == '\\' && i + 1 < s.size() && isTSpecial(s[i + 1])) c = s[++i];
    out += c;
  }
  return std::nullopt;  // no closing quote
}

std::expected<ParamValue, std::string> parseParamValue(std::string_view s) {
  ParamValue v;
  std::size_t i = std::min(s.find(';'), s.size());
  v.type = lowerAscii(trimBlanks(s.substr(0, i), kOws));
  auto skipBlanks = [&] {
    while (i < s.size() && isBlank(s[i])) ++i;
  };
  while (i < s.size()) {
    ++i;  // the ';'
    skipBlanks();
    if (i == s.size()) break;
    std::size_t start = i;
    while (i < s.size() && isTokenChar(s[i])) ++i;
    std::string name = lowerAscii(s.substr(start, i - start));
    skipBlanks();
    if (name.empty() || i == s.size() || s[i] != '=') return std::unexpected(std::string("malformed parameter"));
    ++i;
    skipBlanks();
    std::string value;
    if (i < s.size() && s[i] == '"') {
      auto q = quotedString(s, i);
      if (!q) return std::unexpected(std::string("malformed quoted parameter value"));
      value = std::move(*q);
    } else {
      start = i;
      while (i < s.size() && isTokenChar(s[i])) ++i;
      if (i == start) return std::unexpected(std::string("malformed parameter"));
      value.assign(s.substr(start, i - start));
    }
    skipBlanks();
    if (i < s.size() && s[i] != ';') return std::unexpected(std::string("malformed parameter"));
    if (v.param(name)) return std::unexpected("duplicate parameter " + name);
    v.params.emplace_back(std::move(name), std::move(value));
  }
  return v;
}

}  // namespace

std::expected<std::string, std::string> boundaryOf(std::string_view contentType) {
  auto v = parseParamValue(contentType);
  if (!v) return std::unexpected("malformed Content-Type: " + v.error());
  if (v->type != "multipart/form-data") return std::unexpected(std::string("Content-Type is not multipart/form-data"));
  const std::string* b = v->param("boundary");
  if (!b || b->empty()) return std::unexpected(std::string("no boundary in Content-Type"));
  // The standard's limit; it also bounds the work of every search for it.
  if (b->size() > kMaxBoundary) return std::unexpected(std::string("boundary longer than 70 bytes"));
  return *b;
}

std::string lastElement(std::string_view name) {
  auto isSep = [](char c) { return c == '/' || c == '\\'; };
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
    name.remove_prefix(2);
  while (!name.empty() && isSep(name.back())) name.remove_suffix(1);
  if (auto k = name.find_last_of("/\\"); k != std::string_view::npos) name.remove_prefix(k + 1);
  return std::string(name);
}

// --- Parser ----------------------------------------------------------------
//
// The body is searched for "\r\n--boundary". The buffer starts with a line
// break of its own, so that a boundary at the very start of the body is found
// the same way as every later one. Only bytes that might still turn out to be
// the start of a delimiter (or, in a part's header section, the section read
// so far) stay in the buffer; everything else is handed out or dropped at
// once, so the events do not depend on how the input was split.

Parser::Parser(std::string boundary, Limits limits) : delimiter_("\r\n--" + boundary), limits_(limits) {
  feed("\r\n");
}

std::span<char> Parser::prepare(std::size_t n) {
  if (cap_ - end_ < n) {
    std::size_t used = end_ - begin_;
    if (begin_ > 0 && cap_ - used >= n) {
      std::memmove(buf_.get(), buf_.get() + begin_, used);
    } else {
      std::size_t cap = std::max(cap_ * 2, used + n);
      auto bigger = std::make_unique<char[]>(cap);
      if (used > 0) std::memcpy(bigger.get(), buf_.get() + begin_, used);
      buf_ = std::move(bigger);
      cap_ = cap;
    }
    begin_ = 0;
    end_ = used;
    data_ = {};
  }
  return {buf_.get() + end_, cap_ - end_};
}

void Parser::commit(std::size_t n) { end_ += std::min(n, cap_ - end_); }

void Parser::feed(std::string_view bytes) {
  auto room = prepare(bytes.size());
  if (!bytes.empty()) std::memcpy(room.data(), bytes.data(), bytes.size());
  commit(bytes.size());
}

Parser::Event Parser::fail(std::string message) {
  state_ = State::Failed;
  error_ = std::move(message);
  return Event::Error;
}

// Looks for a delimiter at or after `from`. Partial: no complete delimiter
// yet; the bytes before `at` can't belong to one. A "\r\n--boundary" followed
// by anything but "--", blanks or a line break is no delimiter: it is skipped.
Parser::Found Parser::findDelimiter(std::size_t from) const {
  std::string_view buf(buf_.get(), end_);
  const std::size_t len = delimiter_.size();
  for (std::size_t i = from;;) {
    // memmem skips far ahead in content where find() would stop at every "\r".
    const void* hit = i < end_ ? ::memmem(buf.data() + i, end_ - i, delimiter_.data(), len) : nullptr;
    std::size_t at = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - buf.data()) : std::string_view::npos;
    if (at == std::string_view::npos) {
      // A delimiter may begin in the last len-1 bytes.
      for (std::size_t p = std::max(i, end_ >= len ? end_ - len + 1 : 0); p < end_; ++p)
        if (std::string_view(delimiter_).starts_with(buf.substr(p))) return {Delimiter::Partial, p};
      return {Delimiter::Partial, end_};
    }
    std::size_t j = at + len;
    if (j == end_) return {Delimiter::Partial, at};
    if (buf[j] == '-') {
      if (j + 1 == end_) return {Delimiter::Partial, at};
      if (buf[j + 1] == '-') return {Delimiter::Close, at, j + 2};
    } else if (isBlank(buf[j]) || buf[j] == '\r') {
      std::size_t k = j;
      while (k < end_ && isBlank(buf[k]) && k - j <= kMaxPadding) ++k;
      if (k - j > kMaxPadding) return {Delimiter::Malformed, at};
      if (k == end_ || (buf[k] == '\r' && k + 1 == end_)) return {Delimiter::Partial, at};
      if (buf[k] != '\r' || buf[k + 1] != '\n') return {Delimiter::Malformed, at};
      return {Delimiter::Line, at, k + 2};
    }
    i = at + 1;
  }
}

Parser::Event Parser::next() {
  data_ = {};
  for (;;) {
    switch (state_) {
      case State::Failed:
        return Event::Error;

      case State::Epilogue:
        begin_ = end_;
        return Event::End;

      case State::Closed:
        state_ = State::Epilogue;
        return Event::End;

      case State::Preamble: {
        Found f = findDelimiter(begin_);
        if (f.kind == Delimiter::Malformed) return fail("multipart: malformed boundary line");
        if (f.kind == Delimiter::Partial) {
          begin_ = f.at;  // the preamble is dropped
          if (finished_) return fail("multipart: no boundary found");
          return Event::NeedInput;
        }
        begin_ = f.end;
        if (f.kind == Delimiter::Close) {
          state_ = State::Epilogue;
          return Event::End;
        }
        ++parts_;
        state_ = State::Headers;
        headerScanned_ = 0;
        continue;
      }

      case State::Headers:
        return parseHeaders();

      case State::Body: {
        Found f = findDelimiter(begin_);
        if (f.kind == Delimiter::Malformed) return fail("multipart: malformed boundary line");
        if (f.at > begin_) {
          data_ = std::string_view(buf_.get() + begin_, f.at - begin_);
          begin_ = f.at;
          return Event::PartData;
        }
        if (f.kind == Delimiter::Partial) {
          if (finished_) return fail("multipart: unexpected end of form");
          return Event::NeedInput;
        }
        begin_ = f.end;
        if (f.kind == Delimiter::Close) {
          state_ = State::Closed;
        } else {
          ++parts_;
          state_ = State::Headers;
          headerScanned_ = 0;
        }
        return Event::PartEnd;
      }
    }
  }
}

Parser::Event Parser::parseHeaders() {
  if (parts_ > limits_.maxParts) return fail("multipart: more than " + std::to_string(limits_.maxParts) + " parts");
  std::string_view b = buffered();
  std::size_t blockEnd = 0;  // past the blank line
  if (b.starts_with("\r\n")) {
    blockEnd = 2;
  } else {
    std::size_t k = b.find("\r\n\r\n", headerScanned_ >= 3 ? headerScanned_ - 3 : 0);
    if (k == std::string_view::npos) {
      headerScanned_ = b.size();
      if (b.size() > limits_.maxHeaderBytes) return fail("multipart: part header too large");
      if (finished_) return fail("multipart: unexpected end of form");
      return Event::NeedInput;
    }
    blockEnd = k + 4;
  }
  if (blockEnd > limits_.maxHeaderBytes) return fail("multipart: part header too large");

  // Header lines, continuation lines joined to the line they continue.
  std::vector<std::pair<std::string, std::string>> fields;
  std::string_view block = b.substr(0, blockEnd - 2);
  while (!block.empty()) {
    std::size_t eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block.remove_prefix(eol + 2);
    if (line.find_first_of("\r\n") != std::string_view::npos) return fail("multipart: malformed part header line");
    if (isBlank(line.front())) {
      if (fields.empty()) return fail("multipart: malformed part header line");
      fields.back().second += ' ';
      fields.back().second += trimBlanks(line, kOws);
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0 ||
        !std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon), isTokenChar))
      return fail("multipart: malformed part header line");
    fields.emplace_back(std::string(line.substr(0, colon)), std::string(trimBlanks(line.substr(colon + 1), kOws)));
  }
  begin_ += blockEnd;

  header_ = PartHeader{};
  auto first = [&](std::string_view name) -> const std::string* {
    for (const auto& [k, v] : fields)
      if (iequals(k, name)) return &v;
    return nullptr;
  };
  if (const std::string* ct = first("Content-Type")) header_.contentType = *ct;
  // A disposition that does not parse makes a part that no form field is made of.
  if (const std::string* cd = first("Content-Disposition")) {
    auto d = parseParamValue(*cd);
    if (d && d->type == "form-data") {
      if (const std::string* name = d->param("name")) header_.formName = *name;
      if (const std::string* file = d->param("filename"); file && !file->empty()) {
        header_.isFile = true;
        header_.fileName = lastElement(*file);
      }
    }
  }
  state_ = State::Body;
  return Event::PartBegin;
}

std::uint64_t formOverhead(const Limits& limits) {
  // "\r\n--", the boundary, the closing "--", blanks, "\r\n".
  constexpr std::uint64_t kLine = 4 + kMaxBoundary + 2 + kMaxPadding + 2;
  const std::uint64_t parts = limits.maxParts;
  return (parts + 1) * kLine + parts * limits.maxHeaderBytes + limits.maxTextBytes;
}

// --- readForm --------------------------------------------------------------

asio::awaitable<std::expected<std::vector<Field>, FormError>> readForm(BodyReader& body, std::string_view contentType,
                                                                      FileParts& files, Limits limits) {
  auto boundary = boundaryOf(contentType);
  if (!boundary) co_return std::unexpected(FormError{FormError::Kind::Malformed, boundary.error()});
  Parser parser(std::move(*boundary), limits);
  std::vector<Field> fields;
  std::size_t textBytes = 0;
  enum class Part { Ignored, Text, File } part = Part::Ignored;
  auto stopped = [](std::string m) { return std::unexpected(FormError{FormError::Kind::Stopped, std::move(m)}); };
  auto tooMuchText = [] {
    return std::unexpected(FormError{FormError::Kind::Malformed, "multipart: text fields too large"});
  };

  for (;;) {
    switch (parser.next()) {
      case Parser::Event::NeedInput: {
        auto room = parser.prepare(kReadSize);
        auto got = co_await body.read(room.data(), room.size());
        if (!got) co_return std::unexpected(FormError{FormError::Kind::Malformed, got.error().message});
        if (*got == 0)
          parser.finish();
        else
          parser.commit(*got);
        break;
      }
      case Parser::Event::PartBegin: {
        const PartHeader& h = parser.header();
        if (h.formName.empty()) {
          part = Part::Ignored;
        } else if (h.isFile) {
          part = Part::File;
          if (auto r = files.begin(h); !r) co_return stopped(std::move(r.error()));
        } else {
          part = Part::Text;
          textBytes += h.formName.size();
          if (textBytes > limits.maxTextBytes) co_return tooMuchText();
          fields.push_back(Field{h.formName, {}});
        }
        break;
      }
      case Parser::Event::PartData:
        if (part == Part::File) {
          if (auto r = files.data(parser.data()); !r) co_return stopped(std::move(r.error()));
        } else if (part == Part::Text) {
          textBytes += parser.data().size();
          if (textBytes > limits.maxTextBytes) co_return tooMuchText();
          fields.back().value += parser.data();
        }
        break;
      case Parser::Event::PartEnd:
        if (part == Part::File) {
          if (auto r = files.end(); !r) co_return stopped(std::move(r.error()));
        }
        part = Part::Ignored;
        break;
      case Parser::Event::End:
        co_return fields;
      case Parser::Event::Error:
        co_return std::unexpected(FormError{FormError::Kind::Malformed, parser.error()});
    }
  }
}

}  // namespace http::multipart
