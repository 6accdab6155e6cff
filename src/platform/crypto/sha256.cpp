/*
 * Wraps a libcrypto digest context so that failures are remembered instead of checked at each
 * call. Updates after a failure do nothing, and finish() turns the kept failure into an error with
 * libcrypto's reason, if its queue holds one. The one-shot helper runs the same path on a
 * temporary object.
 */
#include "platform/crypto/sha256.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <utility>

#include "platform/text/hex.h"

namespace crypto {

namespace {

// The oldest error of this thread's libcrypto queue, which is emptied.
DigestError lastError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string message = "sha256: " + std::string(what);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    message += ": ";
    message += buf;
  }
  return DigestError{std::move(message)};
}

}  // namespace

void Sha256::CtxFree::operator()(evp_md_ctx_st* c) const { EVP_MD_CTX_free(c); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { start(); }
// A moved-from digest has no context: it only reports failure.
Sha256::Sha256(Sha256&& o) noexcept : ctx_(std::move(o.ctx_)), failed_(std::exchange(o.failed_, true)) {}
Sha256& Sha256::operator=(Sha256&& o) noexcept {
  ctx_ = std::move(o.ctx_);
  // Marks the source as failed, so its later calls stop before they touch the context it gave
  // away.
  failed_ = std::exchange(o.failed_, true);
  return *this;
}
Sha256::~Sha256() = default;

void Sha256::start() {
  failed_ = ctx_ == nullptr || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1;
}

void Sha256::update(const void* data, std::size_t size) {
  // An empty piece changes nothing, and its pointer, which may be null, is not passed on.
  if (failed_ || size == 0) return;
  if (EVP_DigestUpdate(ctx_.get(), data, size) != 1) failed_ = true;
}

std::expected<Sha256Digest, DigestError> Sha256::finish() {
  Sha256Digest digest{};
  unsigned int n = 0;
  // A kept failure skips the final call, which could otherwise get a null context.
  const bool ok = !failed_ && EVP_DigestFinal_ex(ctx_.get(), digest.data(), &n) == 1 && n == digest.size();
  std::expected<Sha256Digest, DigestError> out = digest;
  if (!ok) out = std::unexpected(lastError("digest failed"));
  // A finalised context must be initialised again before reuse. This also clears an earlier
  // failure, except on an object without a context, which stays failed.
  if (ctx_) start();
  return out;
}

std::expected<std::string, DigestError> Sha256::finishHex() {
  auto digest = finish();
  if (!digest) return std::unexpected(std::move(digest.error()));
  return toHex(*digest);
}

std::string toHex(const Sha256Digest& digest) {
  return hex::encode(digest.data(), digest.size());
}

std::expected<std::string, DigestError> sha256Hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finishHex();
}

}  // namespace crypto
