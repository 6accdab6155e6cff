// The stop with a drain period (SHUTDOWN_DRAIN_SECONDS) and a grace period of
// its own (SHUTDOWN_GRACE_SECONDS): the service goes on serving while /readyz
// tells front servers to go elsewhere, ends each connection after its next
// answer instead of under a front server that reuses it, then stops
// accepting and gives requests in flight the grace period.
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "harness.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::Client;
using e2e::RawConnection;
using e2e::Service;
using e2e::ServiceOptions;

ServiceOptions stopPhases(int drainSeconds, int graceSeconds) {
  ServiceOptions o;
  o.env["SHUTDOWN_DRAIN_SECONDS"] = std::to_string(drainSeconds);
  o.env["SHUTDOWN_GRACE_SECONDS"] = std::to_string(graceSeconds);
  return o;
}

std::string get(std::string_view path) { return "GET " + std::string(path) + " HTTP/1.1\r\nHost: quorvel.test\r\n\r\n"; }

TEST(ShutdownDrain, ServesWithReadinessDownAndClosesEachConnectionAfterItsNextAnswer) {
  E2E_REQUIRE_ENV();
  Service svc(stopPhases(3, 1));
  Client user = svc.client();
  svc.signIn(user, "dana");
  // Kept alive and idle when the stop comes: one gets a request during the
  // drain, the other none.
  RawConnection reused(svc.port()), quiet(svc.port());
  for (auto* c : {&reused, &quiet}) {
    ASSERT_TRUE(c->send(get("/healthz")));
    auto r = c->readResponse(5s);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has("Connection"));
  }

  const auto logged = svc.messages().size();
  const auto stopped = Clock::now();
  svc.signal(SIGTERM);
  // The drain has begun once /readyz says so (each on a connection of its own).
  std::string said;
  for (auto until = Clock::now() + 10s; said != "draining\n" && Clock::now() < until;) {
    RawConnection probe(svc.port());
    if (probe.send(get("/readyz")))
      if (auto r = probe.readResponse(5s)) said = r->body;
    if (said != "draining\n") std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(said, "draining\n");
  // A second signal keeps its meaning: absorbed, the drain goes on. Taken
  // and handled before the requests below.
  svc.signal(SIGINT);
  ASSERT_TRUE(svc.waitSettled(10s)) << "the second signal was not taken";

  ASSERT_TRUE(reused.send(get("/api/me")));
  auto answered = reused.readResponse(5s);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 401);
  EXPECT_EQ(answered->header("Connection"), "close");
  EXPECT_TRUE(reused.waitClosed(2s));

  // New connections are still taken; every answer ends its connection.
  Client fresh = svc.client();
  auto ready = fresh.get("/readyz");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "draining\n");
  EXPECT_EQ(ready.header("Connection"), "close");
  auto health = fresh.get("/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.header("Connection"), "close");
  auto me = user.get("/api/me");
  EXPECT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(me.header("Connection"), "close");

  // The connection that got no request stays open for the drain, and is
  // closed when it ends; then the process exits with nothing in flight.
  // The answers above, each after the drain began, show that a close of
  // idle connections at its start would have reached this one by now.
  EXPECT_EQ(quiet.readFor(0ms), "");
  EXPECT_FALSE(quiet.closed());
  EXPECT_TRUE(quiet.waitClosed(5s));
  EXPECT_GE(Clock::now() - stopped, 2500ms) << "closed before the drain period was over";
  auto status = svc.waitExit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(svc.messages().size(), logged) << "a stop logs nothing:\n" << svc.log();
}

TEST(ShutdownDrain, UploadLongerThanTheGracePeriodIsCutWhenItEnds) {
  E2E_REQUIRE_ENV();
  // The grace period starts when the drain ends: 1 + 2 seconds in all.
  Service svc(stopPhases(1, 2));
  Client c = svc.client();
  const auto u = svc.signIn(c, "erin");
  RawConnection upload(svc.port());
  ASSERT_TRUE(upload.send("POST /api/artifacts?path=big.bin HTTP/1.1\r\nHost: quorvel.test\r\n"
                          "Cookie: quorvel_session=" + u.token + "\r\n"
                          "Content-Type: application/octet-stream\r\nContent-Length: 100000000\r\n\r\n"));
  const std::string chunk(4096, 'x');
  ASSERT_TRUE(upload.send(chunk));

  const auto stopped = Clock::now();
  svc.signal(SIGTERM);
  // The body keeps coming, slowly, until the service cuts the connection.
  while (Clock::now() - stopped < 15s && upload.send(chunk)) {
    upload.readFor(50ms);
    if (upload.closed()) break;
  }
  const auto cut = Clock::now() - stopped;
  EXPECT_GE(cut, 2700ms) << "cut before the drain and grace periods were over";
  EXPECT_LT(cut, 8s) << "not cut when the grace period ended";
  auto status = svc.waitExit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
}

}  // namespace
