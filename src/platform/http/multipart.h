// A streaming multipart/form-data reader. The body is parsed as it arrives:
// file parts' content is handed on chunk by chunk and never held whole; only
// text fields are kept in memory, within a bound.
//
// Two layers:
//   Parser    the byte-level parser, no I/O: fed bytes in any chunks, it
//             yields the same parts with the same content.
//   readForm  drives a Parser from a request's BodyReader, collects text
//             fields and passes file parts to a FileParts consumer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/message.h"

namespace http::multipart {

struct Limits {
  std::size_t maxParts = 1000;
  // One part's header section, the blank line that ends it included.
  std::size_t maxHeaderBytes = 16 * 1024;
  // The names and values of all text fields together.
  std::size_t maxTextBytes = 10 * 1024 * 1024;
};

// The most bytes besides its files' content that a form within `limits` can
// hold: every part's delimiter line and header section, the closing line, and
// the text fields. (A preamble, an epilogue and parts without a name, which
// no client sends, are not counted.)
std::uint64_t formOverhead(const Limits& limits = {});

// The boundary named by a request's Content-Type, which must be
// multipart/form-data (media type compared case-insensitively). The error is
// a description of what is wrong.
std::expected<std::string, std::string> boundaryOf(std::string_view contentType);

// A file name reduced to its last element: "/" and "\" both separate, a
// trailing separator is dropped, so is a leading drive ("C:").
std::string lastElement(std::string_view fileName);

struct PartHeader {
  // The "name" parameter of a form-data Content-Disposition; empty when the
  // part has none (or no such disposition, or one that does not parse).
  std::string formName;
  // True when the disposition has a non-empty "filename" parameter.
  bool isFile = false;
  // That file name reduced by lastElement.
  std::string fileName;
  // The part's own Content-Type, as sent; empty when absent.
  std::string contentType;
};

class Parser {
 public:
  enum class Event {
    NeedInput,  // feed more bytes, or call finish() at the end of the body
    PartBegin,  // header() describes the new part
    PartData,   // data() is the next piece of the current part's content
    PartEnd,    // the current part's content is complete
    End,        // the closing boundary was read; the rest is ignored
    Error,      // error() says why; every later call returns Error again
  };

  explicit Parser(std::string boundary, Limits limits = {});

  // Room for at least `n` more input bytes; write into it, then commit().
  std::span<char> prepare(std::size_t n);
  void commit(std::size_t n);
  void feed(std::string_view bytes);
  // No more input will come.
  void finish() { finished_ = true; }

  Event next();

  const PartHeader& header() const { return header_; }
  // Valid until the next call of next(), prepare() or feed().
  std::string_view data() const { return data_; }
  const std::string& error() const { return error_; }

 private:
  enum class State { Preamble, Headers, Body, Closed, Epilogue, Failed };
  enum class Delimiter { None, Partial, NotOne, Line, Close, Malformed };
  struct Found {
    Delimiter kind = Delimiter::None;
    std::size_t at = 0;   // where "\r\n--boundary" begins
    std::size_t end = 0;  // past the delimiter line (Line and Close)
  };

  std::string_view buffered() const { return {buf_.get() + begin_, end_ - begin_}; }
  Found findDelimiter(std::size_t from) const;
  Event fail(std::string message);
  Event parseHeaders();

  std::string delimiter_;  // "\r\n--" + boundary
  Limits limits_;
  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0, begin_ = 0, end_ = 0;
  bool finished_ = false;
  State state_ = State::Preamble;
  std::size_t parts_ = 0;
  std::size_t headerScanned_ = 0;  // header bytes already searched for their end
  PartHeader header_;
  std::string_view data_;
  std::string error_;
};

struct Field {
  std::string name;
  std::string value;
};

// Receives the file parts of a form, in request order. Returning an error
// stops the reading at once; readForm then fails with that text.
class FileParts {
 public:
  virtual ~FileParts() = default;
  virtual std::expected<void, std::string> begin(const PartHeader& part) = 0;
  virtual std::expected<void, std::string> data(std::string_view bytes) = 0;
  virtual std::expected<void, std::string> end() = 0;
};

struct FormError {
  enum class Kind {
    Malformed,  // the form does not parse, breaks a limit, or its body could not be read
    Stopped,    // a FileParts call failed; message is its text
  };
  Kind kind;
  std::string message;
};

// Reads the whole form from `body`. Only parts with a form-data disposition
// and a non-empty name count: file parts go to `files`, the others are
// returned as text fields in request order.
asio::awaitable<std::expected<std::vector<Field>, FormError>> readForm(BodyReader& body, std::string_view contentType,
                                                                      FileParts& files, Limits limits = {});

}  // namespace http::multipart
