// Upload intake: reading a multipart form or a raw body straight from the
// connection into staged files.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/context.h"
#include "store/artifacts.h"
#include "store/store_error.h"
#include "store/upload_budget.h"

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

// Reads the request body (limited to the owner's quota + 64 MiB) as a multipart
// form or as one raw file and stages every accepted file into `out`.
// `name` is the artifact name the request gives (trimmed; may be empty).
// Reading stops with a Quota error once the staged bytes pass the budget,
// and with TooManyFiles once the request names more distinct paths than an
// artifact may hold. On error nothing of this request stays staged; an
// Intake error carries the 400 text.
awaitable<std::expected<void, StoreError>> parseUpload(const Context& s, http::Request& req, std::string& name,
                                                       const UploadBudget& budget, Uploads& out);

// The most bytes a request body that stores files may have: the owner's quota + 64 MiB.
std::uint64_t uploadBodyLimit(std::int64_t quotaBytes);

// Reads a deploy's multipart form: its file parts are staged into `out` as
// parseUpload stages them (held to `budget`), except a part named "manifest"
// (a file part or a text field, at most 10 MiB), whose text is the result
// when there is one. Without a manifest the form must hold files.
awaitable<std::expected<std::optional<std::string>, StoreError>> parseDeployForm(const Context& s,
                                                                                http::Request& req,
                                                                                const UploadBudget& budget,
                                                                                Uploads& out);

}  // namespace store
