// SHA-256 through libcrypto: a streaming digest for bytes that arrive in
// pieces (uploads hash while they stream in) and a one-shot hex form.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace crypto {

using Sha256Digest = std::array<unsigned char, 32>;

// libcrypto refused (allocation failure or a crippled provider set-up).
struct DigestError {
  std::string message;
};

class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  // Adds bytes. A failure is kept and reported by finish().
  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // The digest of everything added since construction or the last finish();
  // the object then starts over.
  std::expected<Sha256Digest, DigestError> finish();
  std::expected<std::string, DigestError> finishHex();

 private:
  struct CtxFree {
    void operator()(evp_md_ctx_st* c) const;
  };
  void start();
  std::unique_ptr<evp_md_ctx_st, CtxFree> ctx_;
  bool failed_ = false;
};

// 64 lower-case hexadecimal characters.
std::string toHex(const Sha256Digest& digest);
// The digest of `bytes` as 64 lower-case hexadecimal characters.
std::expected<std::string, DigestError> sha256Hex(std::string_view bytes);

}  // namespace crypto
