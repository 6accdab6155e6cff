// The manifest deploy's body: multipart/form-data whose first part is the
// manifest and where each file is a part named by its stored path (quoted
// as the service reads it: a backslash before '"' and '\') that carries no
// Content-Type, so the service decides that from the name.
#pragma once

#include <string>

#include "cli/streamed_body.h"

namespace cli {

class MultipartBody final : public StreamedBody {
 public:
  explicit MultipartBody(std::string boundary);

  void addText(const std::string& name, const std::string& fileName, const std::string& content,
               const std::string& contentType);
  void addFile(const std::string& name, std::string source, std::uint64_t size);
  // Ends the form; nothing is added after.
  void close();

  std::string contentType() const override;

  // The value of a quoted header parameter.
  static std::string quote(const std::string& s);

 private:
  std::string delimiter();
  std::string boundary_;
  bool first_ = true;
};

}  // namespace cli
