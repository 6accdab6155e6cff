// The upload transaction: the one operation that brings staged files into an
// artifact. In one database transaction it locks the owner, creates the
// artifact or names an existing one, checks the count limits and the quota,
// records each file and moves it into the artifact folder, and commits; any
// failure leaves the rows and the folder as they were. Each route that stores files is a driver that
// says, in an UploadPlan, what goes where and what the answer shows.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "store/artifacts.h"
#include "store/store_error.h"
#include "store/uploads.h"

namespace store {

struct UploadPlan {
  std::int64_t OwnerID = 0;
  // The canonical id of the owner's artifact that receives the files, or
  // empty for a new artifact named Name.
  std::string ArtifactID;
  std::string Name;
  // The result lists all the artifact's files, not only their count and size.
  bool ListFiles = false;
};

// Stores `files` (in order; a later file at the same path wins) as `plan`
// says and marks each Moved. The result is the artifact as the committed
// transaction left it, built from what the transaction wrote and read.
awaitable<std::expected<ArtifactJSON, StoreError>> storeUpload(const Context& s, const UploadPlan& plan,
                                                               std::vector<Upload>& files);

}  // namespace store
