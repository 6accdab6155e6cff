/*
 * Builds a multipart form piece by piece on top of StreamedBody. Each part opens with a delimiter
 * and its headers, added as bytes; a file's content is added by its source and size. Parts appear
 * in the order of the calls, and close must come last.
 */
#include "cli/multipart_body.h"

namespace cli {

MultipartBody::MultipartBody(std::string boundary) : boundary_(std::move(boundary)) {}

std::string MultipartBody::quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string MultipartBody::delimiter() {
  // The line break before a later delimiter belongs to the delimiter and not to the content before
  // it; the first one has none.
  const std::string d = (first_ ? "--" : "\r\n--") + boundary_;
  first_ = false;
  return d;
}

void MultipartBody::addText(const std::string& name, const std::string& fileName, const std::string& content,
                            const std::string& contentType) {
  std::string head = delimiter() + "\r\nContent-Disposition: form-data; name=" + quote(name);
  if (!fileName.empty()) head += "; filename=" + quote(fileName);
  if (!contentType.empty()) head += "\r\nContent-Type: " + contentType;
  addBytes(head + "\r\n\r\n" + content);
}

void MultipartBody::addFile(const std::string& name, std::string source, std::uint64_t size) {
  // The part's name keeps the whole path, the filename only its end: "css/a.css" gives "a.css".
  const auto slash = name.rfind('/');
  const std::string fileName = slash == std::string::npos ? name : name.substr(slash + 1);
  addBytes(delimiter() + "\r\nContent-Disposition: form-data; name=" + quote(name) + "; filename=" + quote(fileName) +
           "\r\n\r\n");
  addFileContent(std::move(source), size);
}

void MultipartBody::close() { addBytes((first_ ? "--" : "\r\n--") + boundary_ + "--\r\n"); }

std::string MultipartBody::contentType() const { return "multipart/form-data; boundary=" + boundary_; }

}  // namespace cli
