#include "store/uploads.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "platform/crypto/sha256.h"
#include "platform/http/mime.h"
#include "platform/http/multipart.h"
#include "platform/text/quote.h"
#include "platform/text/utf8.h"
#include "store/limits.h"
#include "store/paths.h"
#include "store/unique_file.h"

namespace store {

namespace {

// Allowed on top of the quota for a whole body, since part headers, boundaries and text fields
// also count towards the body limit but are not staged bytes.
constexpr std::uint64_t kBodySlack = 64ull * 1024 * 1024;
constexpr std::size_t kWriteBuffer = 256 * 1024;
constexpr std::size_t kRawRead = 256 * 1024;
constexpr std::string_view kManifestPart = "manifest";
// The manifest is collected in memory, not staged, so it needs a bound of its own: neither
// MaxFileBytes nor the upload budget counts it.
constexpr std::size_t kMaxManifestBytes = 10 * 1024 * 1024;

std::string errnoText(int err) { return std::strerror(err); }

// One file being staged: bytes are buffered and written in large pieces; more
// than MaxFileBytes in total, or more than the request's budget, fails. Until
// finish() hands it over, the staged file is deleted when this goes away.
class Staging {
 public:
  static std::expected<Staging, StoreError> open(const Context& s, std::string path, std::string ctype,
                                                 StagedBytes& staged) {
    const std::string dir = instanceStagingDir(s);
    int err = 0;
    if (auto made = ensureDir(dir, &err); !made) {
      // The folder's name stays in the server: only the reason is told.
      const std::string& e = made.error();
      std::size_t colon = e.rfind(": ");
      return std::unexpected(StoreError::staging(
          "cannot create the staging folder: " + (colon == std::string::npos ? e : e.substr(colon + 2)),
          "make the staging folder", err));
    }
    auto file = createUnique(dir, "up-");
    if (!file)
      return std::unexpected(StoreError::staging("cannot create a staged file: " + errnoText(file.error()),
                                                 "create a staged file", file.error()));
    return Staging(s, std::move(path), std::move(ctype), std::move(file->first), std::move(file->second), staged);
  }

  // The source's tmp_ must end up empty, because its destructor still runs and would otherwise
  // unlink the file the new object now owns.
  Staging(Staging&& o) noexcept
      : path_(std::move(o.path_)), ctype_(std::move(o.ctype_)), fd_(std::move(o.fd_)),
        tmp_(std::exchange(o.tmp_, {})), max_(o.max_), size_(o.size_), buf_(std::move(o.buf_)), staged_(o.staged_),
        hash_(std::move(o.hash_)) {}
  // staged_ is a reference and cannot be rebound, so a holder replaces a Staging by destroying it
  // and constructing another, as FormFiles does with its optional.
  Staging& operator=(Staging&&) = delete;
  ~Staging() { discard(); }

  std::int64_t size() const { return size_; }

  std::expected<void, StoreError> write(std::string_view bytes) {
    if (bytes.size() > static_cast<std::uint64_t>(max_ - size_)) {
      discard();
      return std::unexpected(StoreError::badRequest(fileTooLargeMessage(path_, max_)));
    }
    if (auto counted = staged_.add(bytes.size()); !counted) {
      discard();
      return counted;
    }
    size_ += static_cast<std::int64_t>(bytes.size());
    hash_.update(bytes);
    if (buf_.size() + bytes.size() <= kWriteBuffer) {
      buf_.append(bytes);
      return {};
    }
    if (auto r = flush(); !r) return r;
    if (bytes.size() >= kWriteBuffer / 2) return writeAll(bytes);
    buf_.append(bytes);
    return {};
  }

  // The staged file as an upload of this request.
  std::expected<Upload, StoreError> finish() {
    if (auto r = flush(); !r) return std::unexpected(r.error());
    fd_.reset();  // a failure to close is ignored
    auto digest = hash_.finishHex();
    if (!digest) {
      discard();
      return std::unexpected(StoreError::badRequest("reading upload: hashing: " + digest.error().message));
    }
    const bool untyped = ctype_.empty() || ctype_ == "application/octet-stream";
    std::string type = untyped ? std::string(http::mimeTypeFor(path_)) : ctype_;
    Upload u{std::move(path_), size_, std::move(type), std::move(tmp_), false, std::move(*digest)};
    tmp_.clear();
    return u;
  }

 private:
  Staging(const Context& s, std::string path, std::string ctype, http::UniqueFd fd, std::string tmp,
          StagedBytes& staged)
      : path_(std::move(path)), ctype_(std::move(ctype)), fd_(std::move(fd)), tmp_(std::move(tmp)),
        max_(s.Config.MaxFileBytes), staged_(staged) {
    buf_.reserve(kWriteBuffer);
  }

  std::expected<void, StoreError> flush() {
    if (buf_.empty()) return {};
    auto r = writeAll(buf_);
    buf_.clear();
    return r;
  }

  std::expected<void, StoreError> writeAll(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int err = n < 0 ? errno : 0;
        std::string why = n < 0 ? errnoText(err) : "short write";
        discard();
        return std::unexpected(StoreError::staging("reading upload: write: " + why, "write a staged file", err));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  // Can be called repeatedly: after the first call, or after finish(), tmp_ is empty and nothing
  // is unlinked. The write paths call it on failure and the destructor calls it again.
  void discard() {
    fd_.reset();
    if (!tmp_.empty()) ::unlink(tmp_.c_str());
    tmp_.clear();
    buf_.clear();
  }

  std::string path_, ctype_;
  http::UniqueFd fd_;
  std::string tmp_;
  std::int64_t max_;
  std::int64_t size_ = 0;
  std::string buf_;
  StagedBytes& staged_;
  crypto::Sha256 hash_;
};

// The file parts of a multipart form: each goes straight into a staged file.
// A part's stored path is its field name, or for the field "files" its file
// name; a part whose path is refused is skipped. A failure stops the form;
// stopped() then says why.
class FormFiles final : public http::multipart::FileParts {
 public:
  // `reserved`: the content of a part named "manifest" goes there instead.
  FormFiles(const Context& s, StagedBytes& staged, Uploads& out, std::optional<std::string>* reserved = nullptr)
      : s_(s), staged_(staged), out_(out), reserved_(reserved) {}

  std::expected<void, std::string> begin(const http::multipart::PartHeader& part) override {
    current_.reset();
    inReserved_ = reserved_ != nullptr && part.formName == kManifestPart;
    if (inReserved_) {
      reserved_->emplace();
      return {};
    }
    auto path = checkedPath(part.formName == "files" ? part.fileName : part.formName);
    if (!path) return stop(StoreError::badRequest(std::move(path.error())));
    if (path->empty()) return {};
    // Files named again replace their earlier part and add nothing: neither
    // to the count nor to the bytes staged.
    if (!paths_.insert(*path).second) supersede(*path);
    if (static_cast<std::int64_t>(paths_.size()) > s_.Config.MaxFilesPerArtifact)
      return stop(StoreError::tooManyFiles(s_.Config.MaxFilesPerArtifact));
    auto st = Staging::open(s_, std::move(*path), part.contentType, staged_);
    if (!st) return stop(std::move(st.error()));
    current_.emplace(std::move(*st));
    return {};
  }

  std::expected<void, std::string> data(std::string_view bytes) override {
    if (inReserved_) {
      if ((*reserved_)->size() + bytes.size() > kMaxManifestBytes) return stop(StoreError::badRequest("manifest too large"));
      (*reserved_)->append(bytes);
      return {};
    }
    if (!current_) return {};
    auto r = current_->write(bytes);
    if (!r) {
      current_.reset();
      return stop(std::move(r.error()));
    }
    return {};
  }

  std::expected<void, std::string> end() override {
    inReserved_ = false;
    if (!current_) return {};
    auto u = current_->finish();
    current_.reset();
    if (!u) return stop(std::move(u.error()));
    // A file named again takes its earlier part's place in the order.
    if (replaces_) {
      out_.files[*replaces_] = std::move(*u);
      replaces_.reset();
    } else {
      out_.files.push_back(std::move(*u));
    }
    return {};
  }

  const StoreError& stopped() const { return stopped_; }

 private:
  // The staged file of the earlier part at `path` goes at once, and its
  // bytes no longer count against the budget; the part being begun takes
  // its place when it ends.
  void supersede(const std::string& path) {
    auto it = std::find_if(out_.files.begin(), out_.files.end(), [&](const Upload& u) { return u.Path == path; });
    if (it == out_.files.end()) return;
    if (!it->Tmp.empty()) ::unlink(it->Tmp.c_str());
    it->Tmp.clear();
    staged_.release(it->Size);
    replaces_ = static_cast<std::size_t>(it - out_.files.begin());
  }

  // The form reader's callbacks can return just a string, so the full error with its code is kept
  // here for the caller to fetch through stopped().
  std::unexpected<std::string> stop(StoreError e) {
    stopped_ = std::move(e);
    return std::unexpected(stopped_.Message);
  }

  const Context& s_;
  StagedBytes& staged_;
  Uploads& out_;
  std::optional<std::string>* reserved_;
  bool inReserved_ = false;
  std::optional<Staging> current_;
  std::optional<std::size_t> replaces_;  // the index in out_ of the file the current part replaces
  std::set<std::string> paths_;
  StoreError stopped_;
};

// The raw body as one file.
awaitable<std::expected<Upload, StoreError>> stageBody(const Context& s, http::BodyReader& body, std::string path,
                                                       std::string ctype, StagedBytes& staged) {
  auto st = Staging::open(s, std::move(path), std::move(ctype), staged);
  if (!st) co_return std::unexpected(std::move(st.error()));
  auto buf = std::make_unique<char[]>(kRawRead);
  // Never ask for more than one byte past the smaller of MaxFileBytes and the
  // budget: a longer body is refused for its size, whatever lies beyond.
  const std::uint64_t cutoff =
      static_cast<std::uint64_t>(std::min<std::int64_t>(s.Config.MaxFileBytes, staged.left())) + 1;
  for (;;) {
    const std::uint64_t left = cutoff - std::min(cutoff, static_cast<std::uint64_t>(st->size()));
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kRawRead, left));
    auto got = co_await body.read(buf.get(), want);
    if (!got) co_return std::unexpected(StoreError::badRequest("reading upload: " + got.error().message));
    if (*got == 0) break;
    if (auto w = st->write(std::string_view(buf.get(), *got)); !w) co_return std::unexpected(std::move(w.error()));
  }
  co_return st->finish();
}

}  // namespace

std::uint64_t uploadBodyLimit(std::int64_t quotaBytes) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(quotaBytes, 0)) + kBodySlack;
}

awaitable<std::expected<std::optional<std::string>, StoreError>> parseDeployForm(const Context& s,
                                                                                http::Request& req,
                                                                                const UploadBudget& budget,
                                                                                Uploads& out) {
  http::BodyReader& body = *req.body;
  body.setLimit(uploadBodyLimit(budget.Limit));
  const std::string_view contentType = req.headers.get("Content-Type").value_or("");
  StagedBytes staged(budget);
  std::optional<std::string> manifest;
  FormFiles files(s, staged, out, &manifest);
  auto form = co_await http::multipart::readForm(body, contentType, files);
  if (!form) {
    cleanupUploads(out.files);
    out.files.clear();
    if (form.error().kind == http::multipart::FormError::Kind::Stopped) {
      StoreError e = files.stopped();
      if (e.Code == StoreErrc::Quota || e.Code == StoreErrc::TooManyFiles) body.abandon();
      co_return std::unexpected(std::move(e));
    }
    co_return std::unexpected(StoreError::badRequest("invalid multipart form: " + form.error().message));
  }
  if (!manifest) {
    auto it = std::find_if(form->begin(), form->end(), [](const auto& f) { return f.name == kManifestPart; });
    if (it != form->end()) manifest = std::move(it->value);
  }
  if (!manifest && out.files.empty()) co_return std::unexpected(StoreError::badRequest("no files provided"));
  co_return manifest;
}

void cleanupUploads(std::vector<Upload>& files) {
  for (auto& u : files) {
    if (u.Moved || u.Tmp.empty()) continue;
    ::unlink(u.Tmp.c_str());
    // Emptying the path makes a second pass harmless, such as the one from the destructor of
    // Uploads.
    u.Tmp.clear();
  }
}

Sizes sizesOf(const std::vector<Upload>& files) {
  Sizes sizes;
  // Assignment lets later entries overwrite earlier ones: a.txt with 10 bytes followed by a.txt
  // with 3 gives 3.
  for (const auto& u : files) sizes[u.Path] = u.Size;
  return sizes;
}

awaitable<std::expected<void, StoreError>> parseUpload(const Context& s, http::Request& req, std::string& name,
                                                       const UploadBudget& budget, Uploads& out) {
  name.clear();
  http::BodyReader& body = *req.body;
  body.setLimit(uploadBodyLimit(budget.Limit));
  const std::string_view contentType = req.headers.get("Content-Type").value_or("");
  StagedBytes staged(budget);
  // Refused for the bounds while streaming: the rest of the body goes unread.
  auto stoppedEarly = [&body](StoreError e) {
    if (e.Code == StoreErrc::Quota || e.Code == StoreErrc::TooManyFiles) body.abandon();
    return std::unexpected(std::move(e));
  };

  if (contentType.starts_with("multipart/form-data")) {
    FormFiles files(s, staged, out);
    auto form = co_await http::multipart::readForm(body, contentType, files);
    if (!form) {
      cleanupUploads(out.files);
      out.files.clear();
      if (form.error().kind == http::multipart::FormError::Kind::Stopped) co_return stoppedEarly(files.stopped());
      co_return std::unexpected(StoreError::badRequest("invalid multipart form: " + form.error().message));
    }
    // The query string's values come before the form's.
    if (auto q = req.queryParam("name")) {
      name = text::utf8::trimSpace(*q);
    } else {
      auto it = std::find_if(form->begin(), form->end(), [](const auto& f) { return f.name == "name"; });
      if (it != form->end()) name = text::utf8::trimSpace(it->value);
    }
    if (out.files.empty()) co_return std::unexpected(StoreError::badRequest("no files provided"));
    co_return std::expected<void, StoreError>{};
  }

  std::string source = req.queryParam("path").value_or("");
  if (source.empty()) source = req.headers.get("X-File-Path").value_or("");
  auto path = checkedPath(source);
  if (!path) co_return std::unexpected(StoreError::badRequest(std::move(path.error())));
  if (path->empty()) *path = "index.html";
  auto u = co_await stageBody(s, body, std::move(*path), std::string(contentType), staged);
  if (!u) co_return stoppedEarly(std::move(u.error()));
  out.files.push_back(std::move(*u));
  co_return std::expected<void, StoreError>{};
}

}  // namespace store
