#include "cli/crypto_library.h"

#include <openssl/crypto.h>

#include <array>

#include "cli/shared_library.h"
#include "platform/text/hex.h"

namespace cli {

namespace {

// The ABI the OpenSSL 3 headers describe.
constexpr const char* kSoname = "libcrypto.so.3";

}  // namespace

std::expected<CryptoLibrary, std::string> openCrypto() {
  auto so = SharedLibrary::open(kSoname, "libcrypto");
  if (!so) return std::unexpected(std::move(so.error()));
  CryptoLibrary lib;
  so->bind(lib.mdCtxNew, "EVP_MD_CTX_new");
  so->bind(lib.mdCtxFree, "EVP_MD_CTX_free");
  EVP_MD* (*fetch)(OSSL_LIB_CTX*, const char*, const char*) = nullptr;
  so->bind(fetch, "EVP_MD_fetch");
  so->bind(lib.digestInit, "EVP_DigestInit_ex");
  so->bind(lib.digestUpdate, "EVP_DigestUpdate");
  so->bind(lib.digestFinal, "EVP_DigestFinal_ex");
  int (*init)(std::uint64_t, const OPENSSL_INIT_SETTINGS*) = nullptr;
  so->bind(init, "OPENSSL_init_crypto");
  if (auto why = so->missing(); !why.empty()) return std::unexpected(std::move(why));
  // The command's exit does not wait for libcrypto to take its tables apart:
  // the process ends with them. The first set-up decides; libcurl's, later,
  // finds it done.
  if (init(OPENSSL_INIT_NO_ATEXIT, nullptr) != 1) return std::unexpected(std::string("libcrypto could not start"));
  // Fetched here, once: each digest started with a method to look up would
  // look it up again, and the first look-up loads the provider.
  lib.sha256 = fetch(nullptr, "SHA256", nullptr);
  if (!lib.sha256) return std::unexpected(std::string("libcrypto has no SHA-256"));
  return lib;
}

Sha256::Sha256(const CryptoLibrary& lib) : lib_(lib), ctx_(lib.mdCtxNew()) {
  failed_ = ctx_ == nullptr || lib_.digestInit(ctx_, lib_.sha256, nullptr) != 1;
}

Sha256::~Sha256() {
  if (ctx_) lib_.mdCtxFree(ctx_);
}

void Sha256::update(const void* data, std::size_t size) {
  if (failed_ || size == 0) return;
  if (lib_.digestUpdate(ctx_, data, size) != 1) failed_ = true;
}

std::expected<std::string, std::string> Sha256::finishHex() {
  std::array<unsigned char, 32> digest{};
  unsigned int n = 0;
  if (failed_ || lib_.digestFinal(ctx_, digest.data(), &n) != 1 || n != digest.size())
    return std::unexpected(std::string("sha256: digest failed"));
  return hex::encode(digest.data(), digest.size());
}

}  // namespace cli
