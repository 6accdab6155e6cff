// The deploy API: whole-set deploys from an archive or a manifest form, the
// manifest of what an artifact holds, its versions and their restoring.
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "accounts/user.h"
#include "foundation/http_util.h"
#include "platform/http/body_pipe.h"
#include "platform/http/mime.h"
#include "platform/text/quote.h"
#include "platform/text/utf8.h"
#include "store/alias_name.h"
#include "store/aliases.h"
#include "store/api.h"
#include "store/archive.h"
#include "store/artifacts.h"
#include "store/deploy.h"
#include "store/deploy_statements.h"
#include "store/file_hashes.h"
#include "store/manifest.h"
#include "store/paths.h"
#include "store/store_error.h"
#include "store/upload_budget.h"
#include "store/uploads.h"

namespace store {

using text::JsonWriter;
using http::mimeTypeFor;
using text::quoted;
using foundation::writeErr;
using foundation::writeJSON;

namespace {

constexpr std::size_t kArchivePieceBytes = 256 * 1024;

// Stages an archive body into `set`, expanding no more than the budget; the
// answer is written when that fails.
awaitable<bool> readArchiveBody(const Context& s, Request& req, Response& res, ArchiveFormat format,
                                const UploadBudget& budget, DeploySet& set) {
  const std::string staging = instanceStagingDir(s);
  int err = 0;
  if (auto made = ensureDir(staging, &err); !made) {
    writeStoreError(res, StoreError::files(made.error(), "make the staging folder", err));
    co_return false;
  }
  // Nothing beyond the room the deploy can use is read, let alone spooled.
  req.body->setLimit(bodyBound(budget, BodyFraming::Archive));
  const ArchiveLimits limits{s.Config.MaxFileBytes, budget.bytes(), s.Config.MaxFilesPerArtifact};
  std::optional<std::expected<StagedFiles, ArchiveError>> got;
  // Pieces as large as the archive reader's blocks: a whole-site body is
  // handed over in a quarter of the steps of the default.
  auto piped = co_await http::readBodyOnThread(
      *req.body,
      [&](http::BodyPipe& pipe) {
        BodyPipeSource source(pipe);
        got.emplace(readArchive(source, format, limits, staging));
      },
      http::BodyPipeLimits{kArchivePieceBytes, 4});
  if (!got) {
    writeStoreError(res, StoreError::files(piped ? "no reader" : piped.error().message));
    co_return false;
  }
  // A body without a declared length that passes the bound is refused as a
  // declared one would have been.
  const auto passedBound = [&] {
    req.body->abandon();
    writeStoreError(res, StoreError::quota(budget.exceededBy(limits.MaxTotalBytes + 1)));
  };
  if (!piped && piped.error().kind == http::BodyErrorKind::TooLarge) {
    passedBound();
    co_return false;
  }
  if (!*got) {
    const ArchiveError& e = got->error();
    using K = ArchiveError::Kind;
    switch (e.kind) {
      case K::Invalid:
      case K::FileTooLarge: writeStoreError(res, StoreError::badRequest(e.message)); break;
      case K::TotalTooLarge: passedBound(); break;
      case K::TooManyFiles:
        req.body->abandon();
        writeStoreError(res, StoreError::tooManyFiles(s.Config.MaxFilesPerArtifact));
        break;
      case K::Source: writeStoreError(res, StoreError::badRequest("reading upload: " + e.message)); break;
      case K::Storage: writeStoreError(res, StoreError::files(e.message, "stage an archive entry", e.err)); break;
    }
    co_return false;
  }
  for (auto& f : (*got)->files) {
    set.files.push_back(DeployFile{f.Path, f.Size, std::string(mimeTypeFor(f.Path)), f.Sha256, f.Tmp});
    f.Tmp.clear();
  }
  set.tree = std::exchange((*got)->Tree, {});
  co_return true;
}

// Stages a multipart body into `set`, its manifest, if any, into `wanted`;
// the answer is written when that fails.
awaitable<bool> readFormBody(const Context& s, Request& req, Response& res, const UploadBudget& budget,
                             DeploySet& set, std::optional<Manifest>& wanted) {
  Uploads uploads;
  auto form = co_await parseDeployForm(s, req, budget, uploads);
  if (!form) {
    writeStoreError(res, form.error());
    co_return false;
  }
  if (*form) {
    auto parsed = parseManifest(**form);
    if (!parsed) {
      writeStoreError(res, StoreError::badRequest(parsed.error()));
      co_return false;
    }
    wanted = std::move(*parsed);
    for (const auto& u : uploads.files) {
      auto it = wanted->find(u.Path);
      const char* fault = it == wanted->end() ? "is not in the manifest"
                          : it->second != u.Sha256 ? "does not match its manifest hash"
                                                    : nullptr;
      if (fault) {
        writeStoreError(res, StoreError::badRequest("file " + quoted(u.Path) + " " + fault));
        co_return false;
      }
    }
  }
  for (auto& u : uploads.files) {
    set.files.push_back(DeployFile{u.Path, u.Size, u.ContentType, u.Sha256, u.Tmp});
    u.Tmp.clear();
  }
  co_return true;
}

awaitable<void> deploy(const Context& s, Request& req, Response& res, const accounts::User& user, DeployPlan plan,
                       int status) {
  const std::string contentType(req.headers.get("Content-Type").value_or(""));
  const auto format = archiveFormatFor(contentType);
  if (!format && !contentType.starts_with("multipart/form-data")) {
    req.body->abandon();
    writeStoreError(res, StoreError::badRequest("a deploy is an archive (application/x-tar, application/gzip, application/zip) "
                                     "or a multipart/form-data form"));
    co_return;
  }
  // What can be refused before the body is read is, as for uploads: the new
  // set is staged within what the owner's quota leaves besides the current
  // one, and the body may carry no more than that and its framing. An
  // archive's length says little about the bytes it expands to: they are
  // bounded while it expands.
  auto budget = co_await admitUpload(s, req, user.ID, plan.ArtifactID,
                                     format ? BodyFraming::Archive : BodyFraming::Form);
  if (!budget) {
    req.body->abandon();
    writeStoreError(res, budget.error());
    co_return;
  }
  DeploySet set;
  bool read = false;
  if (format)
    read = co_await readArchiveBody(s, req, res, *format, *budget, set);
  else
    read = co_await readFormBody(s, req, res, *budget, set, plan.Wanted);
  if (!read) co_return;
  auto done = co_await storeDeploy(s, plan, set);
  if (!done) {
    writeStoreError(res, done.error());
    co_return;
  }
  writeJSON(res, status, deployReply(s.Config, *done));
}

bool previewRequested(const Request& req) {
  const auto v = req.queryParam("preview");
  return v && (*v == "1" || *v == "true");
}

// The request's ?alias= and ?alias_expires_in_days= into the plan; false
// after answering 400 when they cannot be one.
bool aliasRequested(const Request& req, Response& res, DeployPlan& plan) {
  const auto name = req.queryParam("alias");
  const auto days = req.queryParam("alias_expires_in_days");
  if (!name) {
    if (!days) return true;
    writeErr(res, 400, "alias_expires_in_days needs alias");
    return false;
  }
  if (auto fault = aliasNameFault(*name)) {
    writeErr(res, 400, "invalid alias: " + *fault);
    return false;
  }
  AliasRequest a;
  a.Name = std::string(*name);
  if (days) {
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(days->data(), days->data() + days->size(), n);
    if (ec != std::errc() || end != days->data() + days->size() || !aliasDaysValid(n)) {
      writeErr(res, 400, "alias_expires_in_days must be a whole number from 1 to 3650");
      return false;
    }
    a.ExpiresInDays = n;
  }
  plan.Alias = std::move(a);
  return true;
}

}  // namespace

awaitable<void> Api::apiDeploy(Request& req, Response& res, const User& user) {
  // Nothing is read for another user's artifact or a missing one.
  auto found = co_await ownedArtifact(ctx_, req, res, user.ID);
  if (!found) co_return;
  DeployPlan plan;
  plan.OwnerID = user.ID;
  plan.ArtifactID = found->ID;
  plan.Preview = previewRequested(req);
  if (!aliasRequested(req, res, plan)) {
    if (req.body) req.body->abandon();
    co_return;
  }
  co_await deploy(ctx_, req, res, user, std::move(plan), 200);
}

awaitable<void> Api::apiDeployNew(Request& req, Response& res, const User& user) {
  auto name = newArtifactName(text::utf8::trimSpace(req.queryParam("name").value_or("")));
  if (!name) {
    writeErr(res, 400, name.error());
    co_return;
  }
  DeployPlan plan;
  plan.OwnerID = user.ID;
  plan.Name = std::move(*name);
  if (!aliasRequested(req, res, plan)) {
    if (req.body) req.body->abandon();
    co_return;
  }
  // A new artifact has no current version to keep it beside: it is deployed as current.
  co_await deploy(ctx_, req, res, user, std::move(plan), 201);
}

awaitable<void> Api::apiManifest(Request& req, Response& res, const User& user) {
  auto a = co_await ownedArtifact(ctx_, req, res, user.ID);
  if (!a) co_return;
  // Files stored before hashes were kept get theirs now, unless the
  // background pass has done it already.
  if (auto filled = co_await fillMissingHashes(*ctx_.Pool, ctx_.Config.DataDir, a->ID); !filled) {
    writeStoreError(res, StoreError::database(filled.error()));
    co_return;
  }
  auto files = co_await manifestFiles(*ctx_.Pool, a->ID);
  if (!files) {
    writeStoreError(res, StoreError::database(files.error()));
    co_return;
  }
  writeJSON(res, 200, manifestAnswer(*files));
}

awaitable<void> Api::apiListVersions(Request& req, Response& res, const User& user) {
  auto a = co_await ownedArtifact(ctx_, req, res, user.ID);
  if (!a) co_return;
  auto versions = co_await listVersions(*ctx_.Pool, a->ID);
  if (!versions) {
    writeStoreError(res, StoreError::database(versions.error()));
    co_return;
  }
  auto aliases = co_await listAliases(*ctx_.Pool, a->ID);
  if (!aliases) {
    writeStoreError(res, StoreError::database(aliases.error()));
    co_return;
  }
  JsonWriter w;
  w.beginObject().key("versions").beginArray();
  for (const auto& v : *versions) {
    w.beginObject();
    w.key("version").integer(v.Version);
    w.key("created_at").time(v.CreatedAt);
    w.key("file_count").integer(v.FileCount);
    w.key("size_bytes").integer(v.SizeBytes);
    w.key("current").boolean(v.Current);
    w.key("aliases").beginArray();
    for (const auto& al : *aliases)
      if (al.Version == v.Version) w.string(al.Name);
    w.endArray();
    w.endObject();
  }
  w.endArray().endObject();
  writeJSON(res, 200, w);
}

awaitable<void> Api::apiRestoreVersion(Request& req, Response& res, const User& user) {
  auto a = co_await ownedArtifact(ctx_, req, res, user.ID);
  if (!a) co_return;
  const std::string_view n = req.param("n");
  std::int32_t version = 0;
  const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), version);
  if (ec != std::errc() || end != n.data() + n.size() || version <= 0) {
    writeStoreError(res, StoreError::versionNotFound());
    co_return;
  }
  DeployPlan plan;
  plan.OwnerID = user.ID;
  plan.ArtifactID = a->ID;
  plan.FromVersion = version;
  if (!aliasRequested(req, res, plan)) co_return;
  DeploySet none;
  auto done = co_await storeDeploy(ctx_, plan, none);
  if (!done) {
    writeStoreError(res, done.error());
    co_return;
  }
  writeJSON(res, 200, deployReply(ctx_.Config, *done));
}

}  // namespace store
