// libcrypto's SHA-256, opened at run time as libcurl is (curl_library.h):
// libcurl needs libcrypto anyway, so the command maps it once, on the
// opening thread, instead of before main where it would cost every run
// milliseconds of binding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include <openssl/evp.h>

namespace cli {

// The functions the command calls, from the opened library.
struct CryptoLibrary {
  EVP_MD_CTX* (*mdCtxNew)() = nullptr;
  void (*mdCtxFree)(EVP_MD_CTX*) = nullptr;
  const EVP_MD* sha256 = nullptr;  // fetched once, for every digest
  int (*digestInit)(EVP_MD_CTX*, const EVP_MD*, ENGINE*) = nullptr;
  int (*digestUpdate)(EVP_MD_CTX*, const void*, std::size_t) = nullptr;
  int (*digestFinal)(EVP_MD_CTX*, unsigned char*, unsigned int*) = nullptr;
};

// Opens the library on the calling thread (the opening thread of
// curl_library.cpp calls it first); the reason when it cannot be opened.
std::expected<CryptoLibrary, std::string> openCrypto();

// The opened library, waiting for the opening thread (started here when it
// was not yet).
std::expected<const CryptoLibrary*, std::string> cryptoLibrary();

// SHA-256 of bytes that arrive in pieces, through the opened library.
class Sha256 {
 public:
  explicit Sha256(const CryptoLibrary& lib);
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();

  void update(const void* data, std::size_t size);
  // 64 lower-case hexadecimal digits; the reason when libcrypto refused.
  std::expected<std::string, std::string> finishHex();

 private:
  const CryptoLibrary& lib_;
  EVP_MD_CTX* ctx_;
  bool failed_;
};

}  // namespace cli
