// libcurl, opened at run time rather than by the program loader: it and the
// thirty libraries it needs take milliseconds to map and relocate, about as
// long as the walk of a large folder, so the command opens it on a thread of
// its own while it walks, and the two overlap instead of adding up. The same
// thread opens libcrypto first (crypto_library.h).
#pragma once

#include <curl/curl.h>

#include <expected>
#include <string>

namespace cli {

// The functions the command calls, from the opened library.
struct CurlLibrary {
  CURL* (*easyInit)() = nullptr;
  void (*easyCleanup)(CURL*) = nullptr;
  void (*easyReset)(CURL*) = nullptr;
  CURLcode (*easySetopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easyPerform)(CURL*) = nullptr;
  CURLcode (*easyGetinfo)(CURL*, CURLINFO, ...) = nullptr;
  const char* (*easyStrerror)(CURLcode) = nullptr;
  curl_slist* (*slistAppend)(curl_slist*, const char*) = nullptr;
  void (*slistFreeAll)(curl_slist*) = nullptr;
  void (*globalCleanup)() = nullptr;
};

// Starts opening the library, with its global set-up, in the background;
// later calls do nothing.
void preloadCurl();

// The opened library, waiting for the background open (started here when it
// was not yet); the reason when it cannot be opened.
std::expected<const CurlLibrary*, std::string> curlLibrary();

// Runs libcurl's global clean-up if it was opened; the end of main calls it,
// when no request is under way.
void releaseCurl();

}  // namespace cli
