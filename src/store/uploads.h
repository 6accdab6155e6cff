// Upload intake: reading a multipart form or a raw body straight from the
// connection into staged files.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/server.h"
#include "store/artifacts.h"

namespace store {

// One staged file of the current request.
struct Upload {
  std::string Path;         // stored path
  std::int64_t Size = 0;    // bytes staged
  std::string ContentType;  // never empty
  std::string Tmp;          // the staged file
  bool Moved = false;       // renamed into an artifact folder: no longer ours to delete
  std::string Sha256;       // lower-case hex of the content, computed as it was staged
};

// Deletes the staged file of every upload not moved; failures are ignored.
void cleanupUploads(std::vector<Upload>& files);

// The uploads of one request. Staged files that were not moved are deleted
// when it goes away, so every way out of a handler cleans up.
class Uploads {
 public:
  Uploads() = default;
  Uploads(const Uploads&) = delete;
  Uploads& operator=(const Uploads&) = delete;
  ~Uploads() { cleanupUploads(files); }
  std::vector<Upload> files;
};

// Path -> size of the later upload of each path.
Sizes sizesOf(const std::vector<Upload>& files);

// Reads the request body (limited to UserQuotaBytes + 64 MiB) as a multipart
// form or as one raw file and stages every accepted file into `out`.
// `name` is the artifact name the request gives (trimmed; may be empty). On
// error nothing of this request stays staged; the text is the 400 answer.
awaitable<std::expected<void, std::string>> parseUpload(const Server& s, http::Request& req, std::string& name,
                                                        Uploads& out);

// The most bytes a request body that stores files may have: UserQuotaBytes + 64 MiB.
std::uint64_t uploadBodyLimit(const Server& s);

// Reads a deploy's multipart form: its file parts are staged into `out` as
// parseUpload stages them, except a part named "manifest" (a file part or a
// text field, at most 10 MiB), whose text is the result when there is one.
// Without a manifest the form must hold files. The error is the 400 answer.
awaitable<std::expected<std::optional<std::string>, std::string>> parseDeployForm(const Server& s,
                                                                                 http::Request& req, Uploads& out);

}  // namespace store
