// The service's entry point: configuration, database, first administrator
// link, then HTTP until the first stop signal.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "accounts/session_sweep.h"
#include "app/metrics_endpoint.h"
#include "app/modules.h"
#include "app/operations.h"
#include "app/version.h"
#include "app/routes.h"
#include "foundation/config.h"
#include "foundation/database_answers.h"
#include "foundation/db.h"
#include "hosting/site_access.h"
#include "pages/pages.h"
#include "platform/http/port_file.h"
#include "platform/http/port_reservation.h"
#include "platform/http/server.h"
#include "platform/log/access_log.h"
#include "platform/log/log.h"
#include "platform/metrics/registry.h"
#include "platform/net/ip_range.h"
#include "platform/runtime/event_loops.h"
#include "platform/runtime/workers.h"
#include "platform/text/quote.h"
#include "store/file_hashes.h"
#include "store/instance.h"
#include "store/aliases.h"
#include "store/recovery.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Strand = asio::strand<asio::io_context::executor_type>;

// Descriptors kept free beyond those open at start and the database pools':
// the listener, journal and probe files, /etc/mime.types, and what libpq
// opens while it connects.
constexpr std::size_t kDescriptorMargin = 32;

// A fatal error before serving: one log line, then the process ends at once,
// without shutting anything down.
[[noreturn]] void fatal(std::string_view step, std::string_view text) {
  logging::line(std::string(step) + ": " + std::string(text));
  std::fflush(stderr);
  std::_Exit(1);
}

// Lets the process open as many files as it is allowed to raise its limit
// to, and returns that limit.
std::size_t raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur > std::numeric_limits<std::size_t>::max())
    return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(lim.rlim_cur);
}

// Descriptors the process holds now (event loops, the log, signals, the
// database's first connection), counting the one that lists them.
std::size_t openDescriptors() {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// The caps that keep connections from using up the descriptors that the
// database pools and the files being served need.
http::ConnectionCaps connectionCaps(const foundation::Config& cfg, std::size_t descriptorLimit,
                                    std::size_t databaseConnections) {
  http::ConnectionCaps caps;
  caps.total = http::connectionCapForDescriptors(descriptorLimit,
                                                 openDescriptors() + databaseConnections + kDescriptorMargin);
  caps.perClient = http::perClientCapFor(caps.total);
  // Behind a front server every client arrives from its address.
  if (!cfg.TrustedProxies.empty()) {
    caps.exemptClient = [&cfg](const std::string& address) {
      auto a = net::parseIpAddress(address);
      return a && net::inRanges(cfg.TrustedProxies, *a);
    };
  }
  return caps;
}

// Cancelled by the first stop signal. Lives on the strand that runs the
// start-up path and receives the signals, so it needs no lock.
class SignalContext final : public foundation::StartupContext {
 public:
  explicit SignalContext(Strand strand) : timer_(strand) {}

  bool cancelled() const override { return cancelled_; }

  asio::awaitable<bool> sleep(std::chrono::milliseconds d) override {
    if (cancelled_) co_return false;
    timer_.expires_after(d);
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return !cancelled_;
  }

  asio::awaitable<void> waitCancelled() {
    // g++ 12 miscompiles a co_await inside a loop condition.
    for (;;) {
      bool slept = co_await sleep(std::chrono::hours(24));
      if (!slept) break;
    }
  }

  void cancel() {
    cancelled_ = true;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  bool cancelled_ = false;
};

struct App {
  asio::io_context& io;
  Strand strand;
  const foundation::Config& cfg;
  std::size_t descriptorLimit = 0;
  asio::signal_set signals;
  SignalContext ctx;
  std::shared_ptr<pg::Pool> pool;
  std::shared_ptr<pg::Pool> slots;
  std::shared_ptr<pg::Pool> readPool;  // the replica's, when DATABASE_READ_URL is set
  std::optional<foundation::Context> serviceContext;
  std::optional<app::Modules> modules;
  std::optional<http::HttpServer> http;
  std::optional<http::HttpServer> metricsHttp;  // METRICS_LISTEN's
  logging::AccessLog* accessLog = nullptr;      // ACCESS_LOG's
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  // The event loops that connections are spread over, `io` among them.
  std::vector<asio::io_context*> loops;
  // The lease renewal and the background recovery, each waiting on its own timer.
  asio::steady_timer leaseTimer;
  asio::steady_timer recoveryTimer;
  asio::steady_timer sweepTimer;  // SESSION_SWEEP_MINUTES
  asio::signal_set hangups;  // SIGHUP reopens the access log's file
  asio::steady_timer trafficTimer;
  bool stopping = false;

  App(asio::io_context& context, const foundation::Config& config)
      : io(context), strand(asio::make_strand(context)), cfg(config), signals(strand, SIGINT, SIGTERM), ctx(strand),
        leaseTimer(strand), recoveryTimer(strand), sweepTimer(strand), hangups(strand), trafficTimer(strand) {}
};

// The first signal cancels the start-up context; later ones are absorbed
// until the binding is released at the very end.
void watchSignals(App& app) {
  app.signals.async_wait([&app](const boost::system::error_code& ec, int) {
    if (ec) return;
    app.ctx.cancel();
    watchSignals(app);
  });
}

// Goes on serving for the drain period while /readyz answers 503, so that
// front servers move new requests elsewhere; each connection ends after its
// next answer instead of being closed under a front server that reuses it.
// Later signals do not cut it short.
asio::awaitable<void> drainHttp(App& app) {
  if (app.cfg.ShutdownDrain.count() == 0) co_return;
  app.http->drain();
  asio::steady_timer over(app.strand);
  over.expires_after(app.cfg.ShutdownDrain);
  co_await over.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> shutdownHttp(App& app) {
  const std::chrono::milliseconds grace = app.cfg.ShutdownGrace;
  asio::steady_timer done(app.strand);
  // The server reports completion itself; the extra second only guards
  // against a report that never comes.
  done.expires_after(grace + 1s);
  app.http->shutdown(grace, [&done, strand = app.strand] {
    asio::post(strand, [&done] { done.cancel(); });
  });
  co_await done.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> backfillHashes(App& app) {
  // Any failure (the pool closing at shutdown included) ends the pass; the next start tries again.
  (void)co_await store::fillMissingHashes(*app.pool, app.cfg.DataDir, "");
}

// The lease is renewed, and leftovers recovered, every third of the lease.
std::chrono::milliseconds maintenancePeriod(const foundation::Config& cfg) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(cfg.InstanceLease) / 3;
}

// Waits `d` on `timer`; false once the process is stopping.
asio::awaitable<bool> pause(App& app, asio::steady_timer& timer, std::chrono::milliseconds d) {
  if (app.stopping) co_return false;
  timer.expires_after(d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !app.stopping;
}

asio::awaitable<void> keepLease(App& app) {
  for (;;) {
    const bool slept = co_await pause(app, app.leaseTimer, maintenancePeriod(app.cfg));
    if (!slept) break;
    auto renewed = co_await store::renewLease(*app.pool, app.serviceContext->InstanceID.load(), app.cfg.InstanceLease);
    if (!renewed || *renewed) continue;  // a failed renewal is tried again before the lease runs out
    // Lapsed: what was this instance's may already be recovered by another.
    auto fresh = co_await store::registerInstance(*app.pool, app.cfg.DataDir, app.cfg.InstanceLease);
    if (fresh) app.serviceContext->InstanceID = *fresh;
  }
}

// What crashed instances left is recovered in the background (and expired
// aliases swept with it), never
// holding up start-up: a second after listening (the first requests find
// the pool's connections free), and then periodically.
asio::awaitable<void> recoverInBackground(App& app) {
  auto wait = std::min<std::chrono::milliseconds>(1s, maintenancePeriod(app.cfg));
  for (;;) {
    const bool slept = co_await pause(app, app.recoveryTimer, wait);
    if (!slept) break;
    co_await store::recoverLapsedInstances(*app.pool, app.cfg.DataDir);
    co_await store::sweepExpiredAliases(*app.pool, app.cfg.LogEvents);
    wait = maintenancePeriod(app.cfg);
  }
}

// Expired sessions are deleted a second after listening, then every
// SESSION_SWEEP_MINUTES; other instances may sweep at the same time.
asio::awaitable<void> sweepSessions(App& app) {
  std::chrono::milliseconds wait = 1s;
  for (;;) {
    const bool slept = co_await pause(app, app.sweepTimer, wait);
    if (!slept) break;
    auto swept = co_await accounts::sweepExpiredSessions(*app.pool);
    if (swept) logging::line("session sweep: " + std::to_string(*swept) + " expired sessions deleted");
    wait = app.cfg.SessionSweep;
  }
}

// The lease is not ended on a stop: the database may be what the stop
// waited for, and a stop must not wait for it again. It lapses by itself.
void stopMaintenance(App& app) {
  app.stopping = true;
  app.leaseTimer.cancel();
  app.recoveryTimer.cancel();
  app.sweepTimer.cancel();
  app.trafficTimer.cancel();
}

// The traffic counted in memory goes to the database every kTrafficFlushEvery
// (and once more at stop, from the lifecycle).
constexpr auto kTrafficFlushEvery = 10s;
asio::awaitable<void> flushTraffic(App& app) {
  for (;;) {
    const bool slept = co_await pause(app, app.trafficTimer, kTrafficFlushEvery);
    if (!slept) break;
    co_await app.modules->Traffic.flush();
  }
}

// What was counted since the last flush, once requests have ended; a
// database that does not take it within the bound does not hold up the stop.
constexpr auto kTrafficFlushAtStop = 2s;
asio::awaitable<void> flushTrafficAtStop(App& app) {
  // Shared: a flush that outlasts the bound finishes after this frame is gone.
  auto done = std::make_shared<asio::steady_timer>(app.strand);
  done->expires_after(kTrafficFlushAtStop);
  asio::co_spawn(app.strand, app.modules->Traffic.flush(), [done](std::exception_ptr) { done->cancel(); });
  co_await done->async_wait(asio::as_tuple(asio::use_awaitable));
}

void watchHangups(App& app) {
  app.hangups.async_wait([&app](const boost::system::error_code& ec, int) {
    if (ec) return;
    app.accessLog->reopen();
    watchHangups(app);
  });
}

asio::awaitable<void> lifecycle(App& app) {
  const auto& cfg = app.cfg;

  auto pool = co_await foundation::connectDB(app.ctx, app.io.get_executor(), cfg.DatabaseURL);
  if (!pool) fatal("database", pool.error());
  app.pool = std::move(*pool);

  auto boot = co_await foundation::ensureBootstrapAdmin(app.ctx, *app.pool);
  if (!boot) fatal("bootstrap", boot.error());
  if (boot->created) {
    const std::string rule(62, '=');
    logging::line(rule);
    logging::line(" No users found. One-time ADMIN signup URL (shown once):");
    logging::line("   " + cfg.AppURL() + "/signup?code=" + boot->token);
    logging::line(rule);
  }

  auto instance = co_await store::registerInstance(*app.pool, cfg.DataDir, cfg.InstanceLease);
  if (!instance) fatal("database", instance.error().message);

  // Whether files stored before hashes were recorded are waiting for theirs
  // (asked here, so that a start with nothing to hash holds no connection later).
  auto unhashed = co_await app.pool->queryRow("SELECT EXISTS(SELECT 1 FROM files WHERE sha256 IS NULL)");
  const bool backfill = unhashed && unhashed->boolean(0);

  // The replica is not waited for: until it answers, lookups go to the primary.
  if (!cfg.DatabaseReadURL.empty()) {
    auto replica = pg::Pool::create(app.io.get_executor(), cfg.DatabaseReadURL);
    if (!replica) fatal("config", "DATABASE_READ_URL: " + replica.error().message);
    app.readPool = std::move(*replica);
  }

  auto siteKey = co_await hosting::loadSiteCookieKey(*app.pool);
  if (!siteKey) fatal("database", siteKey.error());

  app.serviceContext.emplace(cfg, app.pool, app.readPool);
  app.serviceContext->SiteCookieKey = std::move(*siteKey);
  app.serviceContext->InstanceID = *instance;
  app.modules.emplace(*app.serviceContext);
  app.modules->Observe.useAccessLog(app.accessLog);
  app::reportOperations(app.cfg, *app.pool, app.modules->Host);
  app.modules->Host.followRowChanges();

  // The upload slots' locks live on a connection of their own (opened at the first upload).
  auto slots = pg::Pool::create(app.io.get_executor(), cfg.DatabaseURL, 1);
  if (!slots) fatal("database", slots.error().message);
  app.slots = std::move(*slots);
  app.serviceContext->UploadSlots = app.slots;

  http::ServerOptions httpOptions;
  httpOptions.connectionContexts = app.loops;
  httpOptions.ioIdleTimeout = cfg.IoIdleTimeout;
  // The row listener's connection is the one beyond the pools'.
  httpOptions.connectionCaps =
      connectionCaps(cfg, app.descriptorLimit,
                     app.pool->maxConnections() + app.slots->maxConnections() + 1 +
                         (app.readPool ? app.readPool->maxConnections() : 0));
  app.http.emplace(app.io, app::appHandler(*app.modules), httpOptions);

  // A signal that came during bootstrapping leads straight to the shutdown.
  const bool serving = !app.ctx.cancelled();
  if (serving) {
    logging::line("listening on :" + cfg.Port + " (base domain " + text::quoted(cfg.BaseDomain) +
                  ", data dir " + cfg.DataDir + ")");
    if (cfg.LogEvents)
      logging::line("version " + std::string(app::kVersion) + ", instance " +
                    std::to_string(app.serviceContext->InstanceID.load(std::memory_order_relaxed)));
    if (auto listening = app.http->listen(cfg.Port); !listening) fatal("http", listening.error());
    if (!cfg.MetricsHost.empty()) {
      app.metricsHttp.emplace(app.io, app::metricsHandler());
      if (auto listening = app.metricsHttp->listenOn(cfg.MetricsHost, cfg.MetricsPort); !listening)
        fatal("http", "METRICS_LISTEN: " + listening.error());
      const std::string host = cfg.MetricsHost.find(':') == std::string::npos ? cfg.MetricsHost : "[" + cfg.MetricsHost + "]";
      logging::line("metrics on " + host + ":" + std::to_string(app.metricsHttp->boundPort()));
      app::collectServiceGauges(*app.pool, *app.http, app.modules->Host, app.accessLog);
      app.metricsHttp->start();
    }
    if (!cfg.PortFile.empty())
      if (auto written = http::writePortFile(cfg.PortFile, app.http->boundPort()); !written)
        fatal("config", "PORT_FILE: " + written.error());
    app.http->start();
    // Files stored before hashes were recorded get theirs, while serving.
    if (backfill) asio::co_spawn(app.strand, backfillHashes(app), asio::detached);
    asio::co_spawn(app.strand, keepLease(app), asio::detached);
    asio::co_spawn(app.strand, recoverInBackground(app), asio::detached);
    if (cfg.SessionSweep.count() > 0) asio::co_spawn(app.strand, sweepSessions(app), asio::detached);
    app.modules->Domains.startChecks(app.strand);
    asio::co_spawn(app.strand, flushTraffic(app), asio::detached);
  }

  co_await app.ctx.waitCancelled();

  app.serviceContext->Draining.store(true, std::memory_order_relaxed);
  if (serving && cfg.LogEvents && cfg.ShutdownDrain.count() > 0)
    logging::line("warning: drain started, " + std::to_string(app.http->stats().open) + " connections open");
  if (serving) co_await drainHttp(app);
  if (serving && cfg.LogEvents && cfg.ShutdownDrain.count() > 0)
    logging::line("warning: drain ended, " + std::to_string(app.http->stats().open) + " connections left");
  co_await shutdownHttp(app);
  stopMaintenance(app);
  app.modules->Domains.stopChecks();
  co_await flushTrafficAtStop(app);
  if (app.metricsHttp) app.metricsHttp->shutdown(0ms, [] {});
  app.modules->Host.stopFollowing();
  app.pool->close();
  app.slots->close();
  if (app.readPool) app.readPool->close();
  boost::system::error_code ignored;
  app.hangups.cancel(ignored);
  app.signals.cancel(ignored);
  app.signals.clear(ignored);
  // A stop signal from here to the exit changes nothing either. Letting go
  // of the set restored the default action (an end by the signal instead
  // of the clean exit status), so both are ignored after it.
  std::signal(SIGINT, SIG_IGN);
  std::signal(SIGTERM, SIG_IGN);
  app.work.reset();
  app.io.stop();
}

}  // namespace

int main() {
  // The page templates are built in: a broken one is a broken build.
  if (auto prepared = pages::prepareTemplates(); !prepared) fatal("templates", prepared.error());

  auto cfg = foundation::loadConfig();
  if (!cfg) fatal("config", cfg.error());
  foundation::setFaultAnswers(*cfg);
  std::unique_ptr<logging::AccessLog> accessLog;
  if (!cfg->AccessLog.empty()) {
    auto opened = logging::AccessLog::open(cfg->AccessLog);
    if (!opened) fatal("config", "ACCESS_LOG: " + opened.error());
    accessLog = std::move(*opened);
  }
  if (!cfg->MetricsHost.empty()) {
    metrics::enable();
    app::describeServiceMetrics();
  }
  // PORT=0: the system picks the port now, and it is held until the server
  // binds it, so that the URLs and the listening line carry the real one.
  std::optional<http::PortReservation> pickedPort;
  if (cfg->Port == "0") {
    auto picked = http::PortReservation::reserve();
    if (!picked) fatal("http", picked.error());
    cfg->Port = std::to_string(picked->port());
    pickedPort.emplace(std::move(*picked));
  }

  // Writes to a closed connection must fail with an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  const std::size_t descriptorLimit = raiseDescriptorLimit();

  // Event loops each run by one thread: a connection stays on its loop, and
  // so do the database waits of its requests, so nothing is handed between
  // threads on the way. The first loop also runs start-up, signals and
  // shutdown, on the main thread.
  const unsigned threads = runtime::loopCount();
  runtime::Loop io;
  std::vector<std::unique_ptr<runtime::Loop>> extra;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> extraWork;
  for (unsigned i = 1; i < threads; ++i) {
    extra.push_back(std::make_unique<runtime::Loop>());
    extraWork.push_back(asio::make_work_guard(*extra.back()));
  }
  {
    App app(io, *cfg);
    app.descriptorLimit = descriptorLimit;
    app.accessLog = accessLog.get();
    if (accessLog && cfg->AccessLog != "stdout") {
      app.hangups.add(SIGHUP);
      watchHangups(app);
    }
    app.work.emplace(io.get_executor());
    app.loops.push_back(&io);
    for (auto& l : extra) app.loops.push_back(l.get());
    watchSignals(app);

    asio::co_spawn(app.strand, lifecycle(app), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        fatal("fatal", ex.what());
      } catch (...) {
        fatal("fatal", "unknown exception");
      }
    });

    std::vector<std::thread> pool;
    for (auto& l : extra) pool.emplace_back([loop = l.get()] { runtime::runLoop(*loop); });
    runtime::runLoop(io);
    // The lifecycle has ended: the other loops have nothing left to finish.
    extraWork.clear();
    for (auto& l : extra) l->stop();
    for (auto& t : pool) t.join();
    // A hashing thread that has just handed back a result still holds a
    // loop's executor: the loops must outlive the hashing threads.
    runtime::joinCpuPool();
    // What a loop destroys may post to another one that was shut down
    // before it; the second round destroys that too.
    for (int round = 0; round < 2; ++round) {
      io.shutdownServices();
      for (auto& l : extra) l->shutdownServices();
    }
  }
  return 0;
}
