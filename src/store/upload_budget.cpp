/*
 * Works out how many bytes an owner may still store and turns away uploads that cannot fit, before
 * their body is read where possible. admitUpload runs the checks in order: the budget query, the
 * artifact count for a new artifact, then the declared length. The budget it returns can then
 * limit StagedBytes, which counts the bytes that really arrive and so covers bodies with no
 * declared length.
 */
#include "store/upload_budget.h"
#include "store/user_quota.h"

#include <algorithm>
#include <optional>
#include <string>

#include "platform/http/multipart.h"

namespace store {

namespace {

// An archive's bytes besides its files': a tar's header blocks, extended
// headers and padding (up to about 2.5 KiB an entry), a zip's local and
// central headers, for thousands of entries with long names. (What every
// upload's body limit allows above the quota.)
constexpr std::uint64_t kArchiveFraming = 64ull * 1024 * 1024;

}  // namespace

// Credit is what the artifact being uploaded to already holds. With Limit 100, Used 90 and Credit
// 30, 40 bytes may come; an owner already over the limit gets 0, never a negative number.
std::int64_t UploadBudget::bytes() const { return std::max<std::int64_t>(Limit - Used + Credit, 0); }

QuotaError UploadBudget::exceededBy(std::int64_t bytes) const { return QuotaError{Used - Credit + bytes, Limit}; }

// Exactly filling the budget is allowed. A refused chunk stays in the total, so later calls are
// refused as well.
std::expected<void, StoreError> StagedBytes::add(std::size_t n) {
  total_ += static_cast<std::int64_t>(n);
  if (total_ > budget_.bytes()) return std::unexpected(StoreError::quota(budget_.exceededBy(total_)));
  return {};
}

// An empty artifactID is sent as NULL, since an empty text would fail the uuid cast. The FILTER
// then matches no row and the credit is 0.
awaitable<std::expected<UploadBudget, pg::Error>> uploadBudget(const Context& s, std::int64_t ownerID,
                                                               std::string_view artifactID) {
  // An aggregate without GROUP BY always yields its one row.
  const std::optional<std::string> artifact =
      artifactID.empty() ? std::nullopt : std::optional<std::string>(std::string(artifactID));
  static const std::string sql =
      "SELECT COALESCE(SUM(f.size), 0), COALESCE(SUM(f.size) FILTER (WHERE a.id = $2::uuid), 0), "
      "(SELECT count(*) FROM artifacts WHERE owner_id = $1), " +
      userQuotaSQL(1, 3) + " FROM files f JOIN artifacts a ON a.id = f.artifact_id WHERE a.owner_id = $1";
  auto row = co_await s.Pool->queryRow(sql, ownerID, artifact, s.Config.UserQuotaBytes);
  if (!row) co_return std::unexpected(row.error());
  // Filled by position: column 3, the quota, goes before column 2, the artifact count. Reordering
  // the SELECT means changing this line too.
  co_return UploadBudget{row->int64(0), row->int64(1), row->int64(3), row->int64(2)};
}

std::optional<StoreError> refuseNewArtifact(const Context& s, std::int64_t artifacts) {
  if (artifacts < s.Config.MaxArtifactsPerUser) return std::nullopt;
  return StoreError::tooManyArtifacts(s.Config.MaxArtifactsPerUser);
}

// Compares only the start, as the header goes on with a boundary. It never yields Archive, so a
// caller expecting one must pass that framing to admitUpload.
BodyFraming uploadFraming(const http::Request& req) {
  const bool form = req.headers.get("Content-Type").value_or("").starts_with("multipart/form-data");
  return form ? BodyFraming::Form : BodyFraming::Raw;
}

std::uint64_t framingAllowance(BodyFraming framing) {
  switch (framing) {
    case BodyFraming::Raw: return 0;
    case BodyFraming::Form: return http::multipart::formOverhead();
    case BodyFraming::Archive: return kArchiveFraming;
  }
  return 0;
}

std::uint64_t bodyBound(const UploadBudget& budget, BodyFraming framing) {
  return static_cast<std::uint64_t>(budget.bytes()) + framingAllowance(framing);
}

std::optional<StoreError> refuseDeclaredLength(const http::Request& req, const UploadBudget& budget,
                                               BodyFraming framing) {
  if (!req.contentLength) return std::nullopt;
  const std::uint64_t declared = *req.contentLength;
  if (declared <= bodyBound(budget, framing)) return std::nullopt;
  // declared exceeds the bound, which includes framed, so the subtraction cannot wrap. With a
  // budget of 10 MiB and Archive framing the bound is 74 MiB; a declared 80 MiB means at least 16
  // MiB of files.
  const std::uint64_t framed = framingAllowance(framing);
  // The least the files can hold, clamped so that the usage shown stays representable.
  const std::uint64_t least = std::min<std::uint64_t>(declared - framed, std::uint64_t{1} << 62);
  return StoreError::quota(budget.exceededBy(static_cast<std::int64_t>(least)));
}

awaitable<std::expected<UploadBudget, StoreError>> admitUpload(const Context& s, const http::Request& req,
                                                               std::int64_t ownerID, std::string_view artifactID,
                                                               std::optional<BodyFraming> framing) {
  auto budget = co_await uploadBudget(s, ownerID, artifactID);
  if (!budget) co_return std::unexpected(StoreError::database(budget.error()));
  if (artifactID.empty()) {
    if (auto refused = refuseNewArtifact(s, budget->Artifacts)) co_return std::unexpected(std::move(*refused));
  }
  if (auto refused = refuseDeclaredLength(req, *budget, framing.value_or(uploadFraming(req)))) co_return std::unexpected(std::move(*refused));
  co_return *budget;
}

}  // namespace store
