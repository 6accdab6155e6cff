/*
 * Sends the command line's requests to the service through libcurl. call and postBody describe a
 * request, perform repeats it through withRetries, and once makes a single transfer on a handle
 * that is kept between requests. A session, once set, is sent instead of the token. Since the
 * handle is shared state that is reset for each transfer, an Api object can carry one request at a
 * time. An HTTP error status comes back as an Answer, while a NetError means that no usable answer
 * was had.
 */
#include "cli/api.h"

#include <cstdio>
#include <thread>

#include <boost/json.hpp>

#include "cli/curl_library.h"
#include "cli/streamed_body.h"
#include "cli/terminal.h"
#include "platform/text/hex.h"

namespace cli {

namespace {

constexpr const char* kUserAgent = "quorvel-deploy/1";

// Bodies from this size on are announced with "Expect: 100-continue".
constexpr std::uint64_t kAskBeforeSending = 1 << 20;

// libcurl hands the body over in pieces and takes any return value other than the piece's size as
// a failure that ends the transfer.
size_t collectBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

size_t collectHeader(char* data, size_t size, size_t count, void* user) {
  std::string_view line(data, size * count);
  constexpr std::string_view kName = "set-cookie:";
  // The line is not null-terminated, so its length is checked before the name is compared. The
  // comparison ignores case, as header names do: "Set-Cookie:" and "set-cookie:" both match.
  if (line.size() > kName.size()) {
    bool match = true;
    for (std::size_t i = 0; i < kName.size() && match; ++i)
      match = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i]))) == kName[i];
    if (match) {
      line.remove_prefix(kName.size());
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
      static_cast<std::vector<std::string>*>(user)->emplace_back(line);
    }
  }
  return size * count;
}

// Carries the reason of a failed read past libcurl, whose callback can return just a number; once
// reads it after the transfer.
struct FormReader {
  StreamedBody* body;
  std::string error;
};

size_t readForm(char* out, size_t size, size_t count, void* user) {
  auto* r = static_cast<FormReader*>(user);
  auto n = r->body->read(out, size * count);
  if (!n) {
    r->error = n.error();
    return CURL_READFUNC_ABORT;
  }
  return *n;
}

using ProgressFn = std::function<void(std::uint64_t, std::uint64_t)>;

int reportProgress(void* user, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
  const auto* fn = static_cast<const ProgressFn*>(user);
  // libcurl also calls this while nothing is being uploaded, with a total of 0; those calls are
  // dropped, so `fn` can divide by the total.
  if (*fn && ultotal > 0) (*fn)(static_cast<std::uint64_t>(ulnow), static_cast<std::uint64_t>(ultotal));
  return 0;
}

// Failures on the way that another attempt may not meet.
bool retryable(CURLcode code) {
  // Codes not listed end the request at once, for instance a server certificate that fails
  // verification, which another attempt would meet again.
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR: return true;
    default: return false;
  }
}

void printRetry(const NetError& e, std::chrono::milliseconds wait) {
  std::fprintf(stderr, "%s; trying again in %.1f s\n", printable(e.Message).c_str(), static_cast<double>(wait.count()) / 1000);
}

}  // namespace

// Takes the most telling text there is: the refused token, then the "error" string of a JSON body,
// then the status with the body's first line, cut at 200 bytes. A 500 with an empty body gives
// "the service answered 500".
std::string refusalText(const Answer& a) {
  if (a.TokenRefused) return kTokenRefused;
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(a.Body, ec);
  if (!ec && v.is_object()) {
    if (const auto* e = v.as_object().if_contains("error"); e && e->is_string()) return std::string(e->as_string());
  }
  std::string first = a.Body.substr(0, a.Body.find('\n'));
  if (first.size() > 200) first.resize(200);
  return "the service answered " + std::to_string(a.Status) + (first.empty() ? "" : ": " + first);
}

std::string urlEncode(std::string_view s) {
  std::string out;
  // Taken byte by byte and unsigned, so that bytes from 0x80 on become two hex digits: "é" in
  // UTF-8 gives "%C3%A9", and "/" gives "%2F".
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      hex::append(out, c, hex::Case::Upper);
    }
  }
  return out;
}

// Borrows what it names: the views and pointers have to stay valid until perform returns, through
// the repeated attempts too. A non-null `form` takes precedence over `json`.
struct Api::Request {
  std::string_view method;
  std::string_view path;
  std::string_view json;
  StreamedBody* form = nullptr;
  const ProgressFn* progress = nullptr;
};

// The handle is made at the first request, so that the library can still be
// opening while the command does its own work.
Api::Api(std::string baseURL, std::string token)
    : onRetry(printRetry), base_(std::move(baseURL)), token_(std::move(token)) {}

Api::~Api() {
  if (curl_) lib_->easyCleanup(curl_);
}

void Api::setSession(std::string session) { session_ = std::move(session); }

std::expected<Answer, NetError> Api::call(std::string_view method, std::string_view path, std::string_view json) {
  return perform(Request{method, path, json});
}

std::expected<Answer, NetError> Api::postBody(std::string_view path, StreamedBody& body, const ProgressFn& onProgress) {
  return perform(Request{"POST", path, {}, &body, &onProgress});
}

std::expected<Answer, NetError> Api::perform(const Request& r) {
  std::optional<Answer> unavailable;  // the last 502/503, given back when the waits are used up
  auto attempt = [&]() -> std::expected<Answer, NetError> {
    auto a = once(r);
    // A 502 or 503 is a complete answer to libcurl, so it is recast as a retryable error for
    // withRetries, and the answer itself is put aside.
    if (a && (a->Status == 502 || a->Status == 503)) {
      NetError e{base_ + " answered " + std::to_string(a->Status), true};
      unavailable = std::move(*a);
      return std::unexpected(std::move(e));
    }
    // Forgets the 503 of an earlier attempt. Without this, a 503 followed by a refused connection
    // would be reported as the 503, not as the later failure.
    unavailable.reset();
    return a;
  };
  auto result = withRetries(
      attempt, waits,
      [&](const NetError& e, std::chrono::milliseconds w) {
        if (onRetry) onRetry(e, w);
      },
      [](std::chrono::milliseconds w) { std::this_thread::sleep_for(w); });
  // The last attempt ended in a 502 or 503: the caller gets that answer with its status and body,
  // not the error made up for the retries.
  if (!result && unavailable) return std::move(*unavailable);
  // The first attempt has no wait before it, so two waits make "tried 3 times".
  if (!result && result.error().Retryable && !waits.empty())
    result.error().Message += " (tried " + std::to_string(waits.size() + 1) + " times)";
  return result;
}

std::expected<Answer, NetError> Api::once(const Request& r) {
  if (!curl_) {
    auto lib = curlLibrary();
    if (!lib) return std::unexpected(NetError{lib.error(), false});
    lib_ = *lib;
    curl_ = lib_->easyInit();
    if (!curl_) return std::unexpected(NetError{"libcurl could not start", false});
  }
  const CurlLibrary& curl = *lib_;
  CURL* c = curl_;
  // Clears the options of the previous request, such as its upload or its body, but keeps open
  // connections for reuse.
  curl.easyReset(c);
  const std::string url = base_ + std::string(r.path);
  Answer answer;
  // libcurl keeps the addresses of this buffer, `answer` and `reader`, so they have to live until
  // easyPerform returns.
  char errbuf[CURL_ERROR_SIZE] = {};
  curl.easySetopt(c, CURLOPT_URL, url.c_str());
  curl.easySetopt(c, CURLOPT_USERAGENT, kUserAgent);
  curl.easySetopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl.easySetopt(c, CURLOPT_NOSIGNAL, 1L);
  curl.easySetopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
  // A stalled connection is given up after five minutes without a byte; a
  // large deploy may keep the service busy without sending for a while.
  curl.easySetopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl.easySetopt(c, CURLOPT_LOW_SPEED_TIME, 300L);
  curl.easySetopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easySetopt(c, CURLOPT_WRITEFUNCTION, collectBody);
  curl.easySetopt(c, CURLOPT_WRITEDATA, &answer.Body);
  curl.easySetopt(c, CURLOPT_HEADERFUNCTION, collectHeader);
  curl.easySetopt(c, CURLOPT_HEADERDATA, &answer.SetCookies);

  curl_slist* headers = nullptr;
  headers = curl.slistAppend(headers, "Accept: application/json");
  std::string auth;
  if (!session_.empty()) {
    // The temporary string is enough here, because libcurl copies string options;
    // CURLOPT_POSTFIELDS below is the exception.
    curl.easySetopt(c, CURLOPT_COOKIE, ("quorvel_session=" + session_).c_str());
  } else if (!token_.empty()) {
    auth = "Authorization: Bearer " + token_;
    headers = curl.slistAppend(headers, auth.c_str());
  }
  FormReader reader{r.form, {}};
  std::string formType;
  const std::string method(r.method);
  // Replaces just the method word. The options below still decide how a body is sent, and by
  // themselves would make an upload a PUT and post fields a POST.
  curl.easySetopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (r.form) {
    // An earlier attempt may have read part of the body, so a retry has to start it over.
    r.form->rewind();
    formType = "Content-Type: " + r.form->contentType();
    headers = curl.slistAppend(headers, formType.c_str());
    // The service refuses a deploy it will not take (sign-in, owner, size)
    // before the body is sent. Waiting for its go-ahead costs a round trip,
    // which a small body does not make up for: that one goes at once.
    headers = curl.slistAppend(headers, r.form->size() >= kAskBeforeSending ? "Expect: 100-continue" : "Expect:");
    curl.easySetopt(c, CURLOPT_UPLOAD, 1L);
    curl.easySetopt(c, CURLOPT_READFUNCTION, readForm);
    curl.easySetopt(c, CURLOPT_READDATA, &reader);
    curl.easySetopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(r.form->size()));
    if (r.progress) {
      curl.easySetopt(c, CURLOPT_NOPROGRESS, 0L);
      curl.easySetopt(c, CURLOPT_XFERINFOFUNCTION, reportProgress);
      curl.easySetopt(c, CURLOPT_XFERINFODATA, r.progress);
    }
  } else if (!r.json.empty()) {
    headers = curl.slistAppend(headers, "Content-Type: application/json");
    // libcurl does not copy these bytes, and the view need not end in a null, so the size is given
    // as well.
    curl.easySetopt(c, CURLOPT_POSTFIELDS, r.json.data());
    curl.easySetopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.json.size()));
  } else if (method != "GET" && method != "DELETE") {
    // An empty body with its length: some front servers refuse a POST without one.
    curl.easySetopt(c, CURLOPT_POSTFIELDS, "");
    curl.easySetopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  }
  curl.easySetopt(c, CURLOPT_HTTPHEADER, headers);
  const CURLcode code = curl.easyPerform(c);
  // The list is in use until the transfer ends; freeing it here covers the failing and the
  // succeeding return alike.
  curl.slistFreeAll(headers);
  if (code != CURLE_OK) {
    // A failed read of the body shows up in libcurl as a mere abort, so its own reason goes first,
    // and it is not tried again.
    if (!reader.error.empty()) return std::unexpected(NetError{reader.error, false});
    std::string what = errbuf[0] ? errbuf : curl.easyStrerror(code);
    while (!what.empty() && what.back() == '\n') what.pop_back();
    return std::unexpected(NetError{"cannot reach " + base_ + ": " + what, retryable(code)});
  }
  curl.easyGetinfo(c, CURLINFO_RESPONSE_CODE, &answer.Status);
  // A 401 is put down to the token just when the token was what this request sent, which it is not
  // once a session is set.
  answer.TokenRefused = answer.Status == 401 && session_.empty() && !token_.empty();
  return answer;
}

}  // namespace cli
