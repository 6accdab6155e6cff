/*
 * Runs one TXT query on a c-ares channel made for that call, with Asio doing the waiting.
 * lookupTxt() starts the query, then repeats two steps: sleep until a socket is readable or
 * c-ares's next timeout is due, then let processReady() hand the events to c-ares. During such a
 * step c-ares calls answered(), which fills the Outcome in the coroutine's frame and ends the
 * loop.
 */
#include "platform/net/txt_lookup.h"

#include <ares.h>
#include <arpa/nameser.h>
#include <poll.h>
#include <unistd.h>

#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace net {

namespace {

namespace asio = boost::asio;

struct Outcome {
  bool done = false;
  std::expected<std::vector<std::string>, TxtError> result = std::unexpected(TxtError{});
};

void answered(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto* out = static_cast<Outcome*>(arg);
  out->done = true;
  // A definite "there is none" is kept apart from a lookup that failed, so the caller can tell a
  // missing record from a server it could not reach.
  if (status == ARES_ENODATA || status == ARES_ENOTFOUND) {
    out->result = std::unexpected(TxtError{TxtFailure::NoRecord, ares_strerror(status)});
    return;
  }
  if (status != ARES_SUCCESS) {
    out->result = std::unexpected(TxtError{TxtFailure::Failed, ares_strerror(status)});
    return;
  }
  ares_txt_ext* txt = nullptr;
  const int parsed = ares_parse_txt_reply_ext(abuf, alen, &txt);
  if (parsed == ARES_ENODATA) {
    out->result = std::unexpected(TxtError{TxtFailure::NoRecord, ares_strerror(parsed)});
    return;
  }
  if (parsed != ARES_SUCCESS) {
    out->result = std::unexpected(TxtError{TxtFailure::Failed, ares_strerror(parsed)});
    return;
  }
  // A record of several strings arrives as several entries, the first marked.
  std::vector<std::string> records;
  for (ares_txt_ext* t = txt; t; t = t->next) {
    // Entries "ab" (marked) and "cd" (unmarked) become one record "abcd"; another marked entry
    // starts a second record. The empty() test makes sure back() has an element to return.
    if (t->record_start || records.empty()) records.emplace_back();
    records.back().append(reinterpret_cast<const char*>(t->txt), t->length);
  }
  // The strings have been copied by now, so the list can go back to c-ares.
  ares_free_data(txt);
  out->result = std::move(records);
}

class Channel {
 public:
  Channel() = default;
  ~Channel() {
    if (ch_) ares_destroy(ch_);
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  // Gives ares_init_options() the place to store the handle, which the destructor then frees on
  // every way out of the coroutine.
  ares_channel* out() { return &ch_; }
  ares_channel get() const { return ch_; }

 private:
  ares_channel ch_ = nullptr;
};

std::string joined(const std::vector<std::string>& servers) {
  std::string csv;
  for (const auto& s : servers) {
    if (!csv.empty()) csv += ',';
    csv += s;
  }
  return csv;
}

// Hands every socket that poll() finds ready to c-ares, or (none ready) lets
// it look at its timeouts.
void processReady(ares_channel ch) {
  ares_socket_t socks[ARES_GETSOCK_MAXNUM];
  const int bits = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
  bool any = false;
  for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
    const bool r = ARES_GETSOCK_READABLE(bits, i), w = ARES_GETSOCK_WRITABLE(bits, i);
    if (!r && !w) continue;
    pollfd p{socks[i], static_cast<short>((r ? POLLIN : 0) | (w ? POLLOUT : 0)), 0};
    // The zero timeout makes this a check that never blocks the event loop.
    if (::poll(&p, 1, 0) <= 0 || p.revents == 0) continue;
    any = true;
    // Errors and hang-ups count as readable, so that c-ares reads the socket and finds the failure
    // itself.
    const bool readable = (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
    const bool writable = (p.revents & POLLOUT) != 0;
    ares_process_fd(ch, readable ? socks[i] : ARES_SOCKET_BAD, writable ? socks[i] : ARES_SOCKET_BAD);
  }
  // Without this call c-ares would not notice that a try has expired, and the lookup would not
  // move on to its next try or its end.
  if (!any) ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
}

}  // namespace

// The query is taken by value, so its strings live in the coroutine's frame across the waits.
asio::awaitable<std::expected<std::vector<std::string>, TxtError>> lookupTxt(TxtLookup q) {
  static std::once_flag initialized;
  std::call_once(initialized, [] { ares_library_init(ARES_LIB_INIT_ALL); });

  // Declared before the channel: destroying the channel answers a query in
  // flight (ARES_EDESTRUCTION), which writes here.
  Outcome out;
  Channel ch;
  ares_options opts{};
  opts.timeout = static_cast<int>(q.timeout.count());
  opts.tries = 2;
  // The mask tells c-ares which fields of opts to read; a field set without its flag is ignored.
  const int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
  if (const int st = ares_init_options(ch.out(), &opts, mask); st != ARES_SUCCESS)
    co_return std::unexpected(TxtError{TxtFailure::Failed, ares_strerror(st)});
  if (!q.servers.empty()) {
    const std::string csv = joined(q.servers);
    if (const int st = ares_set_servers_ports_csv(ch.get(), csv.c_str()); st != ARES_SUCCESS)
      co_return std::unexpected(TxtError{TxtFailure::Failed, ares_strerror(st)});
  }

  // The callback may run before this call returns, for instance for a name that cannot be encoded.
  // The loop below is then skipped.
  ares_query(ch.get(), q.name.c_str(), ns_c_in, ns_t_txt, answered, &out);

  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  while (!out.done) {
    timeval tv{};
    timeval* next = ares_timeout(ch.get(), nullptr, &tv);
    // A timeout of 1 s and 500000 us gives a wait of 1.5 s. If c-ares names no timeout, the loop
    // looks again after one second.
    const auto wait = next ? std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec)
                           : std::chrono::microseconds(std::chrono::seconds(1));
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(ch.get(), socks, ARES_GETSOCK_MAXNUM);
    int first = -1;
    // One readable socket is enough to wait on: the timer bounds the wait, and processReady() then
    // polls all the sockets.
    for (int i = 0; i < ARES_GETSOCK_MAXNUM && first < 0; ++i)
      if (ARES_GETSOCK_READABLE(bits, i)) first = i;
    timer.expires_after(wait);
    if (first < 0) {
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    } else {
      // A duplicate of c-ares's socket, so that closing the waiter leaves
      // c-ares's own descriptor alone. The timer ends the wait at c-ares's
      // next timeout.
      const int fd = ::dup(socks[first]);
      if (fd < 0) {
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      } else {
        asio::posix::stream_descriptor waiter(ex, fd);
        timer.async_wait([&waiter](const boost::system::error_code& ec) {
          if (!ec) waiter.cancel();
        });
        // The result is not looked at: whether data came or the timer cancelled the wait,
        // processReady() finds out what there is to do.
        co_await waiter.async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
        // The timer's handler may still be queued: it must find the wait over.
        timer.cancel();
        // Going through the queue lets a timer handler that is already waiting there run first,
        // while the waiter it refers to still exists.
        co_await asio::post(ex, asio::as_tuple(asio::use_awaitable));
      }
    }
    processReady(ch.get());
  }
  co_return std::move(out.result);
}

}  // namespace net
