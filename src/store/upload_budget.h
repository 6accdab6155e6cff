// What one upload may bring, decided before its body is read: the file bytes
// it may stage (what the owner's quota has left, plus what replacing files of
// the receiving artifact could free) and whether the owner may have another
// artifact. The upload transaction checks the exact figures again under the
// owner's lock; these bounds keep a request from staging more than could
// ever be stored.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "store/artifacts.h"
#include "store/store_error.h"

namespace store {

struct UploadBudget {
  std::int64_t Used = 0;       // the owner's usage
  std::int64_t Credit = 0;     // the receiving artifact's size (0 for a new one)
  std::int64_t Limit = 0;      // the quota
  std::int64_t Artifacts = 0;  // how many artifacts the owner has

  // The most file bytes the upload may stage; never below zero.
  std::int64_t bytes() const;
  // The refusal of an upload that brings at least `bytes` file bytes: its
  // usage is at least this much.
  QuotaError exceededBy(std::int64_t bytes) const;
};

// The file bytes that one request has staged (or, for an archive, expanded),
// counted against its budget.
class StagedBytes {
 public:
  explicit StagedBytes(const UploadBudget& budget) : budget_(budget) {}
  // Counts `n` more bytes; a Quota error once the total passes the budget.
  std::expected<void, StoreError> add(std::size_t n);
  // Stops counting `n` bytes counted before: a staged file that a later one
  // of the same path replaces is not part of what the request stores.
  void release(std::int64_t n) { total_ = std::max<std::int64_t>(total_ - n, 0); }
  // What may still be staged.
  std::int64_t left() const { return std::max<std::int64_t>(budget_.bytes() - total_, 0); }

 private:
  const UploadBudget& budget_;
  std::int64_t total_ = 0;
};

// The budget of an upload by `ownerID` into its artifact `artifactID`, or
// into a new artifact when that is empty. One statement on the pool.
awaitable<std::expected<UploadBudget, pg::Error>> uploadBudget(const Context& s, std::int64_t ownerID,
                                                               std::string_view artifactID);

// A new artifact is refused when its owner already has MAX_ARTIFACTS_PER_USER.
std::optional<StoreError> refuseNewArtifact(const Context& s, std::int64_t artifacts);

// What a request body carries besides its files' bytes.
enum class BodyFraming {
  Raw,      // nothing: the body is the file
  Form,     // a multipart form's delimiter lines, part headers and text fields
  Archive,  // an archive's entry headers, padding and index
};

// The body framing of an upload: Form for a multipart form, else Raw.
BodyFraming uploadFraming(const http::Request& req);

// The most bytes of framing a body may carry: for a form the most a form
// may hold (multipart::formOverhead), for an archive a fixed allowance.
std::uint64_t framingAllowance(BodyFraming framing);

// The most bytes a body may have that brings no more than budget.bytes() of
// files: that plus its framing allowance.
std::uint64_t bodyBound(const UploadBudget& budget, BodyFraming framing);

// A request whose declared length passes bodyBound cannot fit. A chunked
// body has no declared length and is bounded while it is read.
std::optional<StoreError> refuseDeclaredLength(const http::Request& req, const UploadBudget& budget,
                                               BodyFraming framing);

// uploadBudget, then both refusals (the first for a new artifact only): the
// budget the upload's staging is held to. The body's framing is `framing`,
// or when none is given that of an upload (uploadFraming).
awaitable<std::expected<UploadBudget, StoreError>> admitUpload(const Context& s, const http::Request& req,
                                                               std::int64_t ownerID, std::string_view artifactID,
                                                               std::optional<BodyFraming> framing = std::nullopt);

}  // namespace store
