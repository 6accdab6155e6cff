#include "cli/multipart_body.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace cli {

MultipartBody::MultipartBody(std::string boundary) : boundary_(std::move(boundary)) {
  tail_ = "\r\n--" + boundary_ + "--\r\n";
}

MultipartBody::~MultipartBody() { closeFile(); }

std::string MultipartBody::quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

void MultipartBody::addText(const std::string& name, const std::string& fileName, std::string content,
                            const std::string& contentType) {
  Part p;
  p.head = (parts_.empty() ? "--" : "\r\n--") + boundary_ + "\r\nContent-Disposition: form-data; name=" + quote(name);
  if (!fileName.empty()) p.head += "; filename=" + quote(fileName);
  if (!contentType.empty()) p.head += "\r\nContent-Type: " + contentType;
  p.head += "\r\n\r\n";
  p.size = content.size();
  p.text = std::move(content);
  parts_.push_back(std::move(p));
}

void MultipartBody::addFile(const std::string& name, std::filesystem::path source, std::uint64_t size) {
  Part p;
  const auto slash = name.rfind('/');
  const std::string fileName = slash == std::string::npos ? name : name.substr(slash + 1);
  p.head = (parts_.empty() ? "--" : "\r\n--") + boundary_ + "\r\nContent-Disposition: form-data; name=" + quote(name) +
           "; filename=" + quote(fileName) + "\r\n\r\n";
  p.source = std::move(source);
  p.size = size;
  parts_.push_back(std::move(p));
}

std::string MultipartBody::contentType() const { return "multipart/form-data; boundary=" + boundary_; }

std::uint64_t MultipartBody::size() const {
  std::uint64_t n = parts_.empty() ? 0 : tail_.size();
  for (const auto& p : parts_) n += p.head.size() + p.size;
  return n;
}

void MultipartBody::closeFile() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
}

void MultipartBody::rewind() {
  closeFile();
  part_ = 0;
  piece_ = 0;
  offset_ = 0;
  filesDone_ = 0;
}

std::expected<std::size_t, std::string> MultipartBody::read(char* out, std::size_t n) {
  std::size_t filled = 0;
  auto copy = [&](const std::string& from) {
    const std::size_t k = std::min<std::uint64_t>(n - filled, from.size() - offset_);
    std::memcpy(out + filled, from.data() + offset_, k);
    filled += k;
    offset_ += k;
    return offset_ == from.size();
  };
  while (filled < n && !parts_.empty()) {
    if (part_ == parts_.size()) {
      if (offset_ == tail_.size()) break;
      copy(tail_);
      continue;
    }
    Part& p = parts_[part_];
    bool pieceDone = false;
    if (piece_ == 0) {
      pieceDone = copy(p.head);
    } else if (p.text) {
      pieceDone = copy(*p.text);
    } else {
      if (!file_) {
        file_ = std::fopen(p.source.c_str(), "rbe");
        if (!file_) return std::unexpected("cannot read " + p.source.string() + ": " + std::strerror(errno));
      }
      const std::size_t want = std::min<std::uint64_t>(n - filled, p.size - offset_);
      const std::size_t got = want == 0 ? 0 : std::fread(out + filled, 1, want, file_);
      if (got < want) return std::unexpected(p.source.string() + " changed while it was being sent");
      filled += got;
      offset_ += got;
      if (offset_ == p.size) {
        // A file that grew would not fit the length announced.
        if (std::fgetc(file_) != EOF) return std::unexpected(p.source.string() + " changed while it was being sent");
        closeFile();
        pieceDone = true;
        ++filesDone_;
      }
    }
    if (pieceDone) {
      offset_ = 0;
      if (piece_ == 0) {
        piece_ = 1;
      } else {
        piece_ = 0;
        ++part_;
      }
    }
  }
  return filled;
}

}  // namespace cli
