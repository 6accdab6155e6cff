/*
 * Keeps one libpq connection listening on a channel from its own thread and reports to the
 * handlers, which run on that thread. Each round of the loop connects, sends LISTEN and then waits
 * for notifications, with a ping now and then to find out that a silent link is dead. A round that
 * ends in an error closes the connection, pauses and starts over. The waits go through one poll
 * that also watches an eventfd; stopping writes to it, and the thread returns from whichever wait
 * it is in.
 */
#include "platform/pg/listener.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <libpq-fe.h>

#include "platform/pg/connection.h"

namespace pg {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kConnectTimeout = 10s;
constexpr auto kFirstBackoff = 50ms;
constexpr std::chrono::milliseconds kMaxBackoff = 2s;

enum class Wait { Ready, Timeout, Stopped, Failed };

// Waits until `sock` (when >= 0) has one of `events`, `wake` is signalled,
// or `deadline` passes.
Wait waitFor(int sock, short events, int wake, Clock::time_point deadline) {
  for (;;) {
    // poll ignores a negative descriptor, so with `sock` -1 this is a sleep that `wake` can end.
    pollfd fds[2] = {{wake, POLLIN, 0}, {sock, events, 0}};
    // Rounded up, so that 0.3 ms left waits 1 ms instead of spinning on a zero timeout. More than
    // a minute is waited for in pieces.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    const int timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
    const int n = ::poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wait::Failed;
    }
    // Stopping wins over data. Nothing reads the eventfd back, so once signalled it ends all later
    // waits too.
    if (fds[0].revents) return Wait::Stopped;
    if (fds[1].revents) return Wait::Ready;
    if (Clock::now() >= deadline) return Wait::Timeout;
  }
}

struct Finish {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using Conn = std::unique_ptr<PGconn, Finish>;

// What ended an attempt: the listener was stopped, or the connection failed
// with `error`.
struct Ended {
  bool stopped = false;
  std::string error;
};

Ended failed(const PGconn* c) { return Ended{false, connectionError(c)}; }

// Sends what libpq has queued.
std::optional<Ended> flushAll(PGconn* c, int wake, Clock::time_point deadline) {
  for (;;) {
    const int r = PQflush(c);
    if (r == 0) return std::nullopt;
    if (r < 0) return failed(c);
    // Input is watched as well: a server blocked on sending to us may not read our command until
    // we take its data in.
    switch (waitFor(PQsocket(c), POLLOUT | POLLIN, wake, deadline)) {
      case Wait::Stopped: return Ended{true, {}};
      case Wait::Timeout: return Ended{false, "timeout expired while writing to the database"};
      case Wait::Failed: return failed(c);
      case Wait::Ready: break;
    }
    if (!PQconsumeInput(c)) return failed(c);
  }
}

// Reads until the command's results are complete; the last failed one is
// the error.
std::optional<Ended> awaitResults(PGconn* c, int wake, Clock::time_point deadline) {
  std::optional<Ended> bad;
  for (;;) {
    while (PQisBusy(c)) {
      switch (waitFor(PQsocket(c), POLLIN, wake, deadline)) {
        case Wait::Stopped: return Ended{true, {}};
        case Wait::Timeout: return Ended{false, "timeout expired while waiting for the database"};
        case Wait::Failed: return failed(c);
        case Wait::Ready: break;
      }
      if (!PQconsumeInput(c)) return failed(c);
    }
    PGresult* r = PQgetResult(c);
    if (!r) return bad;
    const auto st = PQresultStatus(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_EMPTY_QUERY && st != PGRES_TUPLES_OK)
      bad = Ended{false, resultError(r, c).message};
    PQclear(r);
  }
}

}  // namespace

// Empty when the URL cannot be parsed or does not set `keyword`: PQconninfoParse fills in no
// defaults.
std::string connectionSetting(const std::string& url, std::string_view keyword) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(withoutPoolSettings(url).c_str(), &err);
  if (err) PQfreemem(err);
  if (!opts) return {};
  std::string value;
  for (PQconninfoOption* o = opts; o->keyword; ++o)
    if (keyword == o->keyword && o->val) value = o->val;
  PQconninfoFree(opts);
  return value;
}

Listener::Listener(std::string url, std::string channel, std::string applicationName, Handlers handlers,
                   ListenerTiming timing)
    : url_(withoutPoolSettings(url)), channel_(std::move(channel)), applicationName_(std::move(applicationName)),
      handlers_(std::move(handlers)), timing_(timing) {
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Started last, since run uses the eventfd and the other members at once.
  thread_ = std::thread([this] { run(); });
}

Listener::~Listener() {
  stop();
  if (wake_ >= 0) ::close(wake_);
}

// A second call, such as the destructor's after an explicit stop, does nothing. Not to be called
// from a handler, which runs on the very thread joined here.
void Listener::stop() {
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  thread_.join();
}

void Listener::run() {
  std::chrono::milliseconds backoff = kFirstBackoff;
  bool lostReported = false;
  for (;;) {
    Ended ended;
    Conn conn;
    {
      // With expand_dbname the whole URL travels as `dbname`; application_name comes after it and
      // so overrides one set in the URL.
      const char* keys[] = {"dbname", "application_name", nullptr};
      const char* values[] = {url_.c_str(), applicationName_.c_str(), nullptr};
      conn.reset(PQconnectStartParams(keys, values, /*expand_dbname=*/1));
    }
    PGconn* c = conn.get();
    // The server's last word before it ends the session (a notice to libpq,
    // printed on standard error by default) is left to `lost`.
    if (c) PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
    const auto connectBy = Clock::now() + kConnectTimeout;
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    if (!c || PQstatus(c) == CONNECTION_BAD) st = PGRES_POLLING_FAILED;
    while (st != PGRES_POLLING_OK && st != PGRES_POLLING_FAILED) {
      const short events = st == PGRES_POLLING_READING ? POLLIN : POLLOUT;
      const Wait w = waitFor(PQsocket(c), events, wake_, connectBy);
      if (w == Wait::Stopped) return;
      if (w != Wait::Ready) {
        ended = Ended{false, "timeout expired while connecting to the database"};
        break;
      }
      st = PQconnectPoll(c);
    }
    bool listening = false;
    if (st == PGRES_POLLING_FAILED) {
      ended = failed(c);
    } else if (st == PGRES_POLLING_OK) {
      if (PQsetnonblocking(c, 1) != 0) {
        ended = failed(c);
      } else if (char* ident = PQescapeIdentifier(c, channel_.data(), channel_.size()); !ident) {
        ended = failed(c);
      } else {
        // LISTEN takes no parameters, so the channel goes in as a quoted identifier, which also
        // keeps its letter case.
        const std::string sql = std::string("LISTEN ") + ident;
        PQfreemem(ident);
        const auto by = Clock::now() + kConnectTimeout;
        std::optional<Ended> e;
        if (!PQsendQuery(c, sql.c_str())) e = failed(c);
        if (!e) e = flushAll(c, wake_, by);
        if (!e) e = awaitResults(c, wake_, by);
        if (e && e->stopped) return;
        if (e) ended = std::move(*e);
        listening = !e;
      }
    }

    if (listening) {
      // Reset only once LISTEN has succeeded, so a server that accepts connections but fails the
      // command is still retried ever more slowly.
      backoff = kFirstBackoff;
      lostReported = false;
      handlers_.listening();
      // Notifications until the connection fails or the listener stops.
      bool pinging = false;
      auto next = Clock::now() + timing_.pingEvery;
      for (;;) {
        // Emptied before each wait: notifications already read into libpq, with the LISTEN reply
        // for instance, would not make the socket readable again.
        while (PGnotify* n = PQnotifies(c)) {
          handlers_.notified(n->extra ? std::string_view(n->extra) : std::string_view());
          PQfreemem(n);
        }
        const Wait w = waitFor(PQsocket(c), POLLIN, wake_, next);
        if (w == Wait::Stopped) return;
        if (w == Wait::Failed) {
          ended = failed(c);
          break;
        }
        if (w == Wait::Timeout) {
          // `next` moves only with pings, not with notifications. With a ping every 30 s and 5 s
          // to answer, a link that dies just after a reply is given up about 35 s later.
          if (pinging) {
            ended = Ended{false, "the database did not answer in time"};
            break;
          }
          if (!PQsendQuery(c, "")) {
            ended = failed(c);
            break;
          }
          if (auto e = flushAll(c, wake_, Clock::now() + timing_.pingTimeout)) {
            if (e->stopped) return;
            ended = std::move(*e);
            break;
          }
          pinging = true;
          next = Clock::now() + timing_.pingTimeout;
          continue;
        }
        if (!PQconsumeInput(c) || PQstatus(c) == CONNECTION_BAD) {
          ended = failed(c);
          break;
        }
        if (pinging && !PQisBusy(c)) {
          if (auto e = awaitResults(c, wake_, Clock::now() + timing_.pingTimeout)) {
            if (e->stopped) return;
            ended = std::move(*e);
            break;
          }
          pinging = false;
          next = Clock::now() + timing_.pingEvery;
        }
      }
    }

    // Reported once per outage: failed retries stay quiet until a LISTEN succeeds again.
    if (!lostReported) {
      handlers_.lost(ended.error.empty() ? "connection to the database failed" : ended.error);
      lostReported = true;
    }
    conn.reset();
    if (waitFor(-1, 0, wake_, Clock::now() + backoff) == Wait::Stopped) return;
    // Pauses run 50, 100, 200, 400, 800 and 1600 ms, then stay at 2000, where 3200 is capped.
    backoff = std::min(backoff * 2, kMaxBackoff);
  }
}

}  // namespace pg
