/*
 * Checks that ConnectionLimits counts open connections per client and in all, and how the caps
 * follow from the number of open files. A successful admit() gives a Slot that holds a place until
 * it is destroyed, so the first test is one running count in which `held` decides what is admitted
 * next.
 */
#include "platform/http/connection_limits.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using boost::asio::ip::make_address;
using http::ConnectionLimits;

TEST(ConnectionLimits, CapsPerClientAndInAllUntilSlotsAreGivenBack) {
  auto limits = std::make_shared<ConnectionLimits>(http::ConnectionCaps{
      .total = 5, .perClient = 2, .exemptClient = [](const std::string& a) { return a == "10.0.0.9"; }});
  const auto a = make_address("10.0.0.1");
  std::vector<ConnectionLimits::Slot> held;
  for (int i = 0; i < 2; ++i) held.push_back(limits->admit(a).value());
  EXPECT_FALSE(limits->admit(a));
  // The same client seen through a dual-stack listener.
  EXPECT_FALSE(limits->admit(make_address("::ffff:10.0.0.1")));
  EXPECT_TRUE(limits->admit(make_address("10.0.0.2")));  // given back at once

  // An exempt address passes the per-client cap, never the total.
  const auto proxy = make_address("::ffff:10.0.0.9");
  // Three from one address pass a per-client cap of 2, and with the two from `a` they fill the
  // total: 2 + 3 = 5.
  for (int i = 0; i < 3; ++i) held.push_back(limits->admit(proxy).value());
  EXPECT_EQ(limits->open(), 5u);
  EXPECT_FALSE(limits->admit(proxy));
  EXPECT_FALSE(limits->admit(make_address("10.0.0.3")));

  // A moved slot is given back once, by its last holder.
  std::optional<ConnectionLimits::Slot> moved = std::move(held.front());
  // Destroys the moved-from slot, which must give nothing back; the count would otherwise drop
  // here and again at reset().
  held.erase(held.begin());
  EXPECT_EQ(limits->open(), 5u);
  moved.reset();
  EXPECT_EQ(limits->open(), 4u);
  EXPECT_TRUE(limits->admit(a));
  held.clear();
  EXPECT_EQ(limits->open(), 0u);
  for (int i = 0; i < 2; ++i) held.push_back(limits->admit(a).value());
}

TEST(ConnectionLimits, CapsFromTheLimitOfOpenFiles) {
  struct Case {
    std::size_t descriptors, reserved, total, perClient;
  };
  // In the 1024 row (1024 - 100) / 2 = 462 connections in all, and 462 / 4 = 115 per client. The
  // per-client figure stays within 1 to 256, and the total is 1 even when the reserve exceeds the
  // files.
  const Case cases[] = {
      {1048576, 100, 524238, 256},
      {4096, 96, 2000, 256},
      {1024, 100, 462, 115},
      {400, 104, 148, 37},
      {110, 100, 5, 1},
      {102, 100, 1, 1},
      {50, 100, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.descriptors) + " files, " + std::to_string(c.reserved) + " reserved");
    EXPECT_EQ(http::connectionCapForDescriptors(c.descriptors, c.reserved), c.total);
    EXPECT_EQ(http::perClientCapFor(c.total), c.perClient);
  }
  EXPECT_EQ(http::perClientCapFor(0), 256u);
}

}  // namespace
