#include "cli/curl_library.h"

#include <dlfcn.h>
#include <future>
#include <mutex>

#include "cli/crypto_library.h"

namespace cli {

namespace {

// The ABI the headers describe: libcurl has kept this name since 7.16.
constexpr const char* kSoname = "libcurl.so.4";

using Opened = std::expected<CurlLibrary, std::string>;
using OpenedCrypto = std::expected<CryptoLibrary, std::string>;

Opened openCurl() {
  // RTLD_NOW: every symbol is bound here, on the opening thread, not at a
  // first call on the command's path.
  void* handle = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return std::unexpected(std::string("cannot load libcurl: ") + (why ? why : kSoname));
  }
  CurlLibrary lib;
  const char* missing = nullptr;
  auto bind = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(handle, name));
    if (!fn && !missing) missing = name;
  };
  bind(lib.easyInit, "curl_easy_init");
  bind(lib.easyCleanup, "curl_easy_cleanup");
  bind(lib.easyReset, "curl_easy_reset");
  bind(lib.easySetopt, "curl_easy_setopt");
  bind(lib.easyPerform, "curl_easy_perform");
  bind(lib.easyGetinfo, "curl_easy_getinfo");
  bind(lib.easyStrerror, "curl_easy_strerror");
  bind(lib.slistAppend, "curl_slist_append");
  bind(lib.slistFreeAll, "curl_slist_free_all");
  bind(lib.globalCleanup, "curl_global_cleanup");
  CURLcode (*globalInit)(long) = nullptr;
  bind(globalInit, "curl_global_init");
  if (missing) return std::unexpected(std::string("cannot load libcurl: it lacks ") + missing);
  // The library stays open for the rest of the run.
  if (globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) return std::unexpected(std::string("libcurl could not start"));
  return lib;
}

// One thread opens both, libcrypto first: hashing needs it before a request
// needs libcurl, and libcurl's own set-up then finds libcrypto's done.
std::once_flag started;
std::promise<OpenedCrypto> cryptoOpened;
std::shared_future<OpenedCrypto> crypto;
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
  std::call_once(started, [&open] { open = false; });
  if (!open) return;
  if (const Opened& lib = curl.get(); lib) lib->globalCleanup();
}

}  // namespace cli
