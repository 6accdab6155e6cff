/*
 * Opens libcrypto and then libcurl once per process on a background thread, and hands out pointers
 * to the stored results. Whichever entry point comes first starts the thread; later ones find the
 * futures already set. A caller blocks only on the library it asked for, and a failed open is
 * kept, not retried.
 */
#include "cli/curl_library.h"

#include <future>
#include <mutex>

#include "cli/crypto_library.h"
#include "cli/shared_library.h"

namespace cli {

namespace {

// The ABI the headers describe: libcurl has kept this name since 7.16.
constexpr const char* kSoname = "libcurl.so.4";

using Opened = std::expected<CurlLibrary, std::string>;
using OpenedCrypto = std::expected<CryptoLibrary, std::string>;

Opened openCurl() {
  auto so = SharedLibrary::open(kSoname, "libcurl");
  if (!so) return std::unexpected(std::move(so.error()));
  CurlLibrary lib;
  so->bind(lib.easyInit, "curl_easy_init");
  so->bind(lib.easyCleanup, "curl_easy_cleanup");
  so->bind(lib.easyReset, "curl_easy_reset");
  so->bind(lib.easySetopt, "curl_easy_setopt");
  so->bind(lib.easyPerform, "curl_easy_perform");
  so->bind(lib.easyGetinfo, "curl_easy_getinfo");
  so->bind(lib.easyStrerror, "curl_easy_strerror");
  so->bind(lib.slistAppend, "curl_slist_append");
  so->bind(lib.slistFreeAll, "curl_slist_free_all");
  so->bind(lib.globalCleanup, "curl_global_cleanup");
  CURLcode (*globalInit)(long) = nullptr;
  so->bind(globalInit, "curl_global_init");
  // One check covers all the binds above, and it has to come before globalInit is called through
  // its pointer.
  if (auto why = so->missing(); !why.empty()) return std::unexpected(std::move(why));
  if (globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) return std::unexpected(std::string("libcurl could not start"));
  return lib;
}

// One thread opens both, libcrypto first: hashing needs it before a request
// needs libcurl, and libcurl's own set-up then finds libcrypto's done.
std::once_flag started;
// A promise of its own lets callers waiting for libcrypto go on while the same thread is still
// opening libcurl.
std::promise<OpenedCrypto> cryptoOpened;
std::shared_future<OpenedCrypto> crypto;
// Kept because the destructor of a std::async future waits for its thread: dropped inside start(),
// it would make the caller sit through both opens.
std::future<void> opening;
std::shared_future<Opened> curl;

void start() {
  std::call_once(started, [] {
    crypto = cryptoOpened.get_future().share();
    std::packaged_task<Opened()> curlTask([] { return openCurl(); });
    curl = curlTask.get_future().share();
    opening = std::async(std::launch::async, [task = std::move(curlTask)]() mutable {
      cryptoOpened.set_value(openCrypto());
      task();
    });
  });
}

}  // namespace

void preloadCurl() { start(); }

std::expected<const CurlLibrary*, std::string> curlLibrary() {
  start();
  const Opened& lib = curl.get();
  if (!lib) return std::unexpected(lib.error());
  // Points into the shared state that the namespace-level future keeps alive, so every caller gets
  // the same object.
  return &*lib;
}

std::expected<const CryptoLibrary*, std::string> cryptoLibrary() {
  start();
  const OpenedCrypto& lib = crypto.get();
  if (!lib) return std::unexpected(lib.error());
  return &*lib;
}

void releaseCurl() {
  bool open = true;
  // The lambda runs only if nothing was ever started, and it uses up the flag, so no open can
  // begin afterwards.
  std::call_once(started, [&open] { open = false; });
  if (!open) return;
  if (const Opened& lib = curl.get(); lib) lib->globalCleanup();
}

}  // namespace cli
