// SHA-256 over OpenSSL's EVP interface: a streaming hasher for bytes that
// arrive in pieces and a one-shot form for a whole text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace foundation {

class Sha256 {
 public:
  Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();

  void update(const void* p, std::size_t n);
  // The digest of everything given so far, as 64 lower-case hex digits. It
  // finishes the hash: update() may not be called afterwards.
  std::string hexDigest();

 private:
  evp_md_ctx_st* ctx_;
};

// The SHA-256 of `data` as 64 lower-case hex digits.
std::string sha256Hex(std::string_view data);

}  // namespace foundation
