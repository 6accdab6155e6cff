/*
 * Accepts TCP connections, runs each in a coroutine of its own and ends them all in order. A
 * socket taken by the accept loop is checked against the connection caps, then either answered 503
 * and closed, or wrapped in a Connection, tracked and run to its end. Acceptor and grace timer
 * belong to one strand, connections run on their own executors, and the tracking state between
 * them is guarded by a mutex. One of the two listen calls must succeed before the start.
 * Shutdown's callbacks run once, when no tracked connection is left or the grace period ends.
 */
#include "platform/http/server.h"

#include <atomic>
#include <charconv>
#include <functional>
#include <mutex>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/http/connection.h"
#include "platform/http/response_head.h"
#include "platform/log/log.h"

namespace http {

using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Strand = asio::strand<asio::io_context::executor_type>;

namespace {

// Makes a co_await hand back the error code as a value instead of throwing, which the accept loop
// needs to go on after a failed accept.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

const std::string& overCapAnswer() {
  static const std::string answer = [] {
    std::string s;
    appendRefusal(s, 503, "too many connections");
    return s;
  }();
  return answer;
}

// Answers a connection over a cap and closes it without waiting for
// anything, so that it holds its descriptor for no longer than this: the
// request that already arrived is read first, so that closing with it unread
// does not reset the connection under the answer.
template <class Socket>
void refuseOverCap(Socket& sock) {
  error_code ec;
  sock.non_blocking(true, ec);
  char discard[16 * 1024];
  // At most 4 reads of 16 KiB, so 64 KiB in all. Being non-blocking, the read reports an error
  // once nothing is waiting, and that ends the loop early.
  for (int i = 0; i < 4 && !ec; ++i) sock.receive(asio::buffer(discard), 0, ec);
  ec = {};
  sock.send(asio::buffer(overCapAnswer()), 0, ec);
  sock.shutdown(Socket::shutdown_both, ec);
  sock.close(ec);
}

}  // namespace

// The listener, the connections it has accepted and the shutdown that ends
// them. Connections hold it by shared_ptr for as long as they run.
struct ServerCore : std::enable_shared_from_this<ServerCore> {
  // Members are initialised in the order they are declared: the limits read the caps out of the
  // settings, since the options have been moved there, and the acceptor and timer need the strand.
  // Keep the declarations in this order.
  ServerCore(asio::io_context& ioc, Handler h, ServerOptions o)
      : io(ioc),
        settings(std::make_shared<ConnectionSettings>(std::move(h), std::move(o))),
        limits(std::make_shared<ConnectionLimits>(settings->options.connectionCaps)),
        strand(asio::make_strand(ioc)),
        acceptor(strand),
        graceTimer(strand) {}

  asio::io_context& io;
  std::shared_ptr<ConnectionSettings> settings;
  std::shared_ptr<ConnectionLimits> limits;
  Strand strand;  // the acceptor and the grace timer live here
  tcp::acceptor acceptor;
  asio::steady_timer graceTimer;

  std::mutex mu;  // guards what follows
  // Weak, so that tracking never keeps a connection alive; the raw pointer is only the key by
  // which remove finds the entry.
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;
  bool stopping = false;
  bool doneCalled = false;
  std::vector<std::function<void()>> done;

  std::size_t nextContext = 0;  // used by the accept loop only
  std::atomic<std::uint64_t> refused{0};  // written by the accept loop only

  asio::awaitable<void> acceptLoop();
  asio::io_context& contextForNextConnection();
  // Runs an accepted connection to its end, tracked for shutdown meanwhile.
  static asio::awaitable<void> serve(std::shared_ptr<ServerCore> self, std::shared_ptr<Connection> c,
                                     ConnectionLimits::Slot slot);
  void add(Connection* c, std::weak_ptr<Connection> w);
  void remove(Connection* c);
  void finish();
  std::vector<std::shared_ptr<Connection>> liveConnections();
};

struct HttpServer::Impl {
  std::shared_ptr<ServerCore> core;
};

void ServerCore::add(Connection* c, std::weak_ptr<Connection> w) {
  std::lock_guard lock(mu);
  connections.emplace(c, std::move(w));
}

// The last connection to leave during a shutdown completes it. finish takes the same non-recursive
// mutex, so it is called after the lock is released.
void ServerCore::remove(Connection* c) {
  bool last = false;
  {
    std::lock_guard lock(mu);
    connections.erase(c);
    last = stopping && connections.empty();
  }
  if (last) finish();
}

std::vector<std::shared_ptr<Connection>> ServerCore::liveConnections() {
  std::vector<std::shared_ptr<Connection>> out;
  std::lock_guard lock(mu);
  for (auto& [p, w] : connections)
    if (auto c = w.lock()) out.push_back(std::move(c));
  return out;
}

// Reached from the last remove, from the grace timer or from a shutdown that finds nothing open;
// doneCalled lets only the first one through. The callbacks are swapped out and run without the
// lock.
void ServerCore::finish() {
  std::vector<std::function<void()>> d;
  {
    std::lock_guard lock(mu);
    if (doneCalled) return;
    doneCalled = true;
    d.swap(done);
  }
  asio::post(strand, [self = shared_from_this()] { self->graceTimer.cancel(); });
  for (auto& f : d)
    if (f) f();
}

// Round robin: with three contexts the turn goes 1, 2, 0, 1.
asio::io_context& ServerCore::contextForNextConnection() {
  const auto& all = settings->options.connectionContexts;
  if (all.empty()) return io;
  nextContext = (nextContext + 1) % all.size();
  return *all[nextContext];
}

asio::awaitable<void> ServerCore::serve(std::shared_ptr<ServerCore> self, std::shared_ptr<Connection> c,
                                        [[maybe_unused]] ConnectionLimits::Slot slot) {
  // Untracked, and `slot` given back, when this frame goes: after run() has
  // closed the socket, or when the loop is destroyed with it still running.
  struct Untrack {
    // A plain reference is enough: a coroutine's locals are destroyed before its parameters, so
    // `self` still holds the core when the destructor runs.
    ServerCore& core;
    Connection* c;
    ~Untrack() { core.remove(c); }
  } untrack{*self, c.get()};
  co_await c->run();
}

asio::awaitable<void> ServerCore::acceptLoop() {
  auto self = shared_from_this();
  // Doubles per failure in a row: 5, 10, 20 and so on to 640 ms, then stays at 1000. A successful
  // accept sets it back to zero.
  std::chrono::milliseconds backoff{0};
  for (;;) {
    // The new socket gets a strand of its own on the chosen loop, not the acceptor's.
    auto [ec, sock] = co_await acceptor.async_accept(asio::make_strand(contextForNextConnection()), kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      {
        std::lock_guard lock(mu);
        if (stopping) co_return;
      }
      // The client gave up before it was accepted, which says nothing about this host's resources,
      // so there is no wait.
      if (ec == asio::error::connection_aborted) continue;
      // Out of descriptors or memory: wait a little and try again.
      backoff = backoff.count() == 0 ? std::chrono::milliseconds{5} : std::min(backoff * 2, std::chrono::milliseconds{1000});
      logging::line("http: Accept error: " + lowerFirst(ec.message()) + "; retrying in " +
                    std::to_string(backoff.count()) + "ms");
      asio::steady_timer t(strand);
      t.expires_after(backoff);
      co_await t.async_wait(kTuple);
      continue;
    }
    backoff = std::chrono::milliseconds{0};
    error_code pec;
    auto peer = sock.remote_endpoint(pec);
    if (pec) continue;  // gone already; the socket closes here
    auto slot = limits->admit(peer.address());
    if (!slot) {
      refused.fetch_add(1, std::memory_order_relaxed);
      refuseOverCap(sock);
      continue;
    }
    auto connection = std::make_shared<Connection>(settings, std::move(sock));
    // Tracked before it is spawned, so that a shutdown can find it even if its coroutine has not
    // begun.
    add(connection.get(), connection);
    // Taken beforehand because the call below moves `connection` away, and the order in which its
    // arguments are evaluated is not fixed.
    auto ex = connection->executor();
    asio::co_spawn(ex, serve(self, std::move(connection), std::move(*slot)), asio::detached);
  }
}

HttpServer::HttpServer(asio::io_context& io, Handler handler, ServerOptions options)
    : impl_(std::make_shared<Impl>(Impl{std::make_shared<ServerCore>(io, std::move(handler), std::move(options))})) {}

// Drops only this object's share of the core. A started accept loop and running connections hold
// their own, so shutdown is what ends them.
HttpServer::~HttpServer() = default;

HttpServer::Stats HttpServer::stats() const {
  Stats s;
  s.refused = impl_->core->refused.load(std::memory_order_relaxed);
  std::lock_guard lock(impl_->core->mu);
  s.open = impl_->core->connections.size();
  return s;
}

std::expected<void, std::string> HttpServer::listen(const std::string& port) {
  unsigned value = 0;
  auto [ptr, perr] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The whole text must be a number up to 65535: "", "80a" and "70000" are refused, while "0"
  // passes and lets the system choose.
  if (port.empty() || perr != std::errc{} || ptr != port.data() + port.size() || value > 65535)
    return std::unexpected("listen tcp: address " + port + ": invalid port");
  auto p = static_cast<unsigned short>(value);
  auto& acc = impl_->core->acceptor;
  auto fail = [&](std::string_view op, const error_code& ec) -> std::expected<void, std::string> {
    error_code ignored;
    acc.close(ignored);
    return std::unexpected("listen tcp :" + port + ": " + std::string(op) + ": " + lowerFirst(ec.message()));
  };

  // All addresses: the IPv6 wildcard taking IPv4 too, else IPv4 alone when
  // the host has no IPv6.
  error_code ec;
  bool v6 = false;
  // Each step runs only if those before it succeeded, so `ec` holds the first failure when the
  // chain ends.
  acc.open(tcp::v6(), ec);
  if (!ec) acc.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(tcp::endpoint(asio::ip::address_v6::any(), p), ec);
  if (!ec) {
    v6 = true;
  } else if (ec == asio::error::address_in_use || ec == asio::error::access_denied) {
    return fail("bind", ec);  // IPv4 would fail the same way
  }
  if (!v6) {
    error_code ignored;
    // The IPv6 attempt may have left the acceptor open, and opening it again would then fail.
    acc.close(ignored);
    acc.open(tcp::v4(), ec);
    if (ec) return fail("socket", ec);
    acc.set_option(tcp::acceptor::reuse_address(true), ec);
    acc.bind(tcp::endpoint(asio::ip::address_v4::any(), p), ec);
    if (ec) return fail("bind", ec);
  }
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  return {};
}

std::expected<void, std::string> HttpServer::listenOn(const std::string& host, const std::string& port) {
  unsigned value = 0;
  auto [ptr, perr] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || perr != std::errc{} || ptr != port.data() + port.size() || value > 65535)
    return std::unexpected("listen tcp: address " + port + ": invalid port");
  error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec) return std::unexpected("listen tcp " + host + ": invalid address");
  const tcp::endpoint ep(address, static_cast<unsigned short>(value));
  auto& acc = impl_->core->acceptor;
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  // Unlike listen, an IPv6 address here takes IPv6 alone, so "::" does not accept IPv4 clients.
  if (!ec && address.is_v6()) acc.set_option(asio::ip::v6_only(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    acc.close(ignored);
    return std::unexpected("listen tcp " + host + ":" + port + ": " + lowerFirst(ec.message()));
  }
  return {};
}

unsigned short HttpServer::boundPort() const {
  error_code ec;
  auto ep = impl_->core->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void HttpServer::start() {
  auto impl = impl_->core;
  // The core is passed as a parameter, which is copied into the coroutine frame; a capture would
  // die with the temporary lambda.
  asio::co_spawn(impl->strand, [](std::shared_ptr<ServerCore> s) -> asio::awaitable<void> { co_await s->acceptLoop(); }(impl),
                 asio::detached);
}

// The settings object is shared with each connection, so one store reaches those already open too.
void HttpServer::drain() { impl_->core->settings->closeAfterAnswer.store(true, std::memory_order_relaxed); }

void HttpServer::shutdown(std::chrono::milliseconds grace, std::function<void()> done) {
  auto impl = impl_->core;
  bool empty = false;
  {
    std::lock_guard lock(impl->mu);
    if (impl->doneCalled) {
      // Already shut down: nothing is left to wait for.
      if (done) done();
      return;
    }
    impl->stopping = true;
    impl->done.push_back(std::move(done));
    // Read under the same lock that sets `stopping`: either nothing is open and this call
    // finishes, or the last remove sees the flag and does.
    empty = impl->connections.empty();
  }
  // Posted because acceptor and timer may only be touched on their strand; the captured pointer
  // keeps the core alive until then.
  asio::post(impl->strand, [impl, grace] {
    error_code ec;
    impl->acceptor.close(ec);
    {
      std::lock_guard lock(impl->mu);
      // If finish has already run, its cancel may have come before this point, and a timer armed
      // now would hold the core for the whole grace period.
      if (impl->doneCalled) return;
    }
    impl->graceTimer.expires_after(grace);
    impl->graceTimer.async_wait([impl](error_code tec) {
      if (tec) return;
      // Past the deadline: cut off whatever is still running.
      for (auto& c : impl->liveConnections()) asio::post(c->executor(), [c] { c->forceClose(); });
      // Does not wait for the forced closes just posted; the callbacks may run before those
      // connections are gone.
      impl->finish();
    });
  });
  for (auto& c : impl->liveConnections()) asio::post(c->executor(), [c] { c->stop(); });
  if (empty) impl->finish();
}

}  // namespace http
