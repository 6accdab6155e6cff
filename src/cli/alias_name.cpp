#include "cli/alias_name.h"

#include "cli/crypto_library.h"

namespace cli {

namespace {

constexpr std::size_t kKeptPrefix = 16;
constexpr std::size_t kDigestDigits = 8;

bool allowed(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Lower-cased, each run of other characters one '-', none at either end.
std::string folded(std::string_view name) {
  std::string out;
  bool gap = false;  // a run of other characters since the last kept one
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!allowed(c)) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += '-';
    gap = false;
    out += c;
  }
  return out;
}

std::string shortened(std::string out, std::string_view sha256Hex) {
  out.resize(kKeptPrefix);
  if (out.back() == '-') out.pop_back();
  out += '-';
  out += sha256Hex.substr(0, kDigestDigits);
  return out;
}

}  // namespace

std::string foldAliasName(std::string_view name, std::string_view sha256Hex) {
  std::string out = folded(name);
  return out.size() <= kMaxAliasLength ? out : shortened(std::move(out), sha256Hex);
}

std::expected<std::string, std::string> aliasName(std::string_view name) {
  std::string out = folded(name);
  if (out.empty()) return std::unexpected("alias \"" + std::string(name) + "\" holds no letter or digit");
  if (out.size() <= kMaxAliasLength) return out;
  // Only a name that folds too long needs libcrypto.
  auto crypto = cryptoLibrary();
  if (!crypto) return std::unexpected(crypto.error());
  Sha256 h(**crypto);
  h.update(name.data(), name.size());
  auto hex = h.finishHex();
  if (!hex) return std::unexpected(hex.error());
  return shortened(std::move(out), *hex);
}

}  // namespace cli
