// The Bearer credential of a request's Authorization fields: what it hands
// out is a blank-free-ended piece of one field's value, only a field of the
// Bearer scheme gives one, and a lone well-formed field reads back as its
// credential. Input lines: header fields as "name:value".
#include <cstdint>
#include <string>

#include "accounts/tokens.h"
#include "check.h"

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  http::Request req;
  std::string first;
  while (!in.empty()) {
    std::string_view line = fuzz::takeLine(in);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (first.empty()) first = std::string(line.substr(colon + 1));
    req.headers.add(line.substr(0, colon), line.substr(colon + 1));
  }

  if (auto cred = accounts::bearerCredential(req); cred && !cred->empty()) {
    FUZZ_CHECK(!blank(cred->front()) && !blank(cred->back()));
    bool inSomeField = false;
    for (const auto& [name, value] : req.headers.fields())
      if (http::iequals(name, "Authorization") && value.find(*cred) != std::string::npos) inSomeField = true;
    FUZZ_CHECK(inSomeField);
    if (accounts::isTokenSecret(*cred)) FUZZ_CHECK(cred->starts_with(accounts::kTokenSecretPrefix));
  }

  // The first field's value as a credential of its own.
  std::string_view v = first;
  while (!v.empty() && blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && blank(v.back())) v.remove_suffix(1);
  http::Request lone;
  lone.headers.add("authorization", "Bearer \t" + std::string(v) + " ");
  auto back = accounts::bearerCredential(lone);
  FUZZ_CHECK(back && *back == v);
  // Without a field of that scheme there is none.
  http::Request other;
  other.headers.add("Authorization", "Basic " + std::string(v));
  FUZZ_CHECK(!accounts::bearerCredential(other));
  return 0;
}
